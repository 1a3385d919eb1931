// Files that pages name for the members to write. A page names a file
// only where the page-path policy allows (qocapi/page_paths.h), a link
// planted at the target is refused whatever it points to, and a target is
// replaced only by complete content: the content goes to a new file
// beside it that is renamed over it at the end, so a reader never sees
// part of it, and a link planted after the check is replaced rather than
// written through.
#pragma once

#include <string>
#include <string_view>

#include "kelvane/secret.h"
#include "platform/atomic_file.h"
#include "platform/bstr.h"

namespace mztqocapi {

// A path argument as UTF-8, whatever the object's code page: paths go to
// the file system, not into data. 0, 5005 (null or empty) or 5901.
[[nodiscard]] int pagePathArgument(qo::platform::Bstr path, kelvane::SecretBuffer& out);

// Starts the replacement of the file at a page's path: 5906 refused (the
// policy, or a link at the target), 5005 a path the policy cannot read,
// `failure` when a folder on the way is missing or the new file cannot be
// made. `member` names the caller in the log.
[[nodiscard]] int openPageFileWriter(const std::string& path, const char* member, int failure,
                                     qo::platform::AtomicFileWriter& writer);

// Puts the writer's file in place; `failure` when that fails.
[[nodiscard]] int commitPageFile(qo::platform::AtomicFileWriter& writer, const char* member,
                                 int failure);

// The two above around one write of the whole content.
[[nodiscard]] int writePageFile(const std::string& path, std::string_view content,
                                const char* member, int failure);

} // namespace mztqocapi
