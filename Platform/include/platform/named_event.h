// A named event shared by the processes of one user: a file in the runtime
// folder. Pulsing writes the file; every waiter watches it with inotify and
// wakes. "Open" fails with ENOENT when nobody created the event.
#pragma once

#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace qo::platform {

class NamedEvent {
public:
    // Creates the event (or opens it when it exists). Null on failure, with
    // errno in *error when given.
    static std::unique_ptr<NamedEvent> create(const std::string& name, int* error = nullptr);
    // Opens an existing event; null with *error = ENOENT when it does not exist.
    static std::unique_ptr<NamedEvent> open(const std::string& name, int* error = nullptr);

    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Wakes every current waiter (set and reset at once).
    [[nodiscard]] bool pulse();
    // Waits for the next pulse; `timeoutMs` negative waits without limit.
    // True when a pulse came, false on time-out or error. Pulses that came
    // before the call are not seen, as with a pulsed event.
    bool wait(int timeoutMs = -1);

    const std::string& path() const { return path_; }

private:
    NamedEvent(std::string path, UniqueFd inotifyFd);
    void readEvents(bool* pulsed);
    std::string path_;
    UniqueFd inotifyFd_;
    int watch_ = -1; // -1 while the file is gone (deleted or replaced)
};

} // namespace qo::platform
