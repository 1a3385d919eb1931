// Replacing a file so that a reader sees either the old content or the new
// one, never a part, also when the machine stops half-way.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/unique_fd.h"

namespace qo::platform {

// Writes `contents` to a new file beside `path` (created with O_EXCL, so an
// existing file or link of that name is never written through), syncs it,
// renames it over `path` and syncs the folder. `mode` is the new file's
// permission (the umask does not narrow it further). On failure `path` is
// unchanged and no temporary file remains. Returns 0 or an errno value.
[[nodiscard]] int replaceFileContents(const std::string& path, std::string_view contents,
                                      mode_t mode);

// The same for content written in steps (a stream too large to hold): the
// writer's file is a new one beside the target, put in place by commit();
// a writer that goes without commit removes its file and leaves the target
// as it was.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter() { abandon(); }
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Creates the new file for `path` with `mode`. 0 or an errno value.
    [[nodiscard]] int open(const std::string& path, mode_t mode);
    // Where to write; -1 before open and after commit or abandon.
    int fd() const { return fd_.get(); }
    // Syncs the new file, renames it over the target and syncs the folder.
    // 0 or an errno value; on failure the target is unchanged and the new
    // file is gone.
    [[nodiscard]] int commit();
    // Removes the new file, if any.
    void abandon();

private:
    std::string path_;
    std::string temporary_;
    UniqueFd fd_;
};

} // namespace qo::platform
