// The worker's own program file, deleted at the end of "-delete" and
// "-uninstalldetect": the uninstaller leaves the worker to clean up after it,
// and the worker then removes itself. A running program may unlink its own
// file on Linux; the process runs on from memory.
#pragma once

namespace kelvane_worker {

// Unlinks the file this process runs from, unless it is gone or another
// file has taken its name since. Logged either way.
void deleteOwnProgram();

} // namespace kelvane_worker
