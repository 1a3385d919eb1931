// Replacing a file so that a reader sees either the old content or the new
// one, never a part, also when the machine stops half-way.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace qo::platform {

// Writes `contents` to a new file beside `path` (created with O_EXCL, so an
// existing file or link of that name is never written through), syncs it,
// renames it over `path` and syncs the folder. `mode` is the new file's
// permission (the umask does not narrow it further). On failure `path` is
// unchanged and no temporary file remains. Returns 0 or an errno value.
[[nodiscard]] int replaceFileContents(const std::string& path, std::string_view contents,
                                      mode_t mode);

} // namespace qo::platform
