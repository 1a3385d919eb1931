// What every action of one worker invocation shares.
#pragma once

#include <string>

namespace kelvane_worker {

struct WorkerContext {
    // The random identifier of this invocation and the log prefix made of it,
    // "KelvaneWorker-" + identifier; the prefix is also the sender's name of
    // the uninstall-detect message.
    std::string id;
    std::string logPrefix;
    // Whether logging was on at the start (the watchdog's debug toggle
    // starts from it).
    bool logEnabled = false;
    // Set by the actions that end with the deletion of the worker's own
    // program file ("-delete", "-uninstalldetect").
    bool deleteSelf = false;
};

} // namespace kelvane_worker
