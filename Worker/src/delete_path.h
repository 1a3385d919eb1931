// "-delete <path>": the uninstaller's last clean-up. Deletes one file, link
// or empty folder inside the installation's program folder or its data
// folder, then the folders it leaves empty, up to (never including) that
// folder. Nothing outside those two folders is touched: the path's folder is
// resolved and checked first, each folder on the way is opened without
// following a link, and a link is removed as a link, never its target.
// Folders are removed only when empty; nothing is deleted recursively.
#pragma once

#include <string>

#include "worker_context.h"

namespace kelvane_worker {

// `argumentText` is the command's text after the switch; its double quotes
// are dropped and a backslash counts as "/". A path ending with "/" names a
// folder; otherwise what is there decides. Sets context.deleteSelf once a
// path is given.
int deleteCommandPath(const std::string& argumentText, WorkerContext& context);

} // namespace kelvane_worker
