// The dump folder during a crash: which files are our dumps, pruning the
// oldest, and creating the file for a new one. Async-signal-safe throughout.
//
// A dump is "<name><10 digits>.dmp", or "<name><10 digits>_<1-9>.dmp" when
// more than one crash fell into the same second. '_' sorts after '.', so the
// names sorted bytewise are the dumps from oldest to newest.
#pragma once

#include "dump_workspace.h"

#include <cstdint>
#include <string_view>

namespace qo::platform::forensic::detail {

bool isDumpFileName(std::string_view fileName, std::string_view name) noexcept;

// Deletes the oldest regular files in the folder named as dumps of `name`
// until `keep` remain. A deletion that fails is tried again twice, two
// seconds apart; when it still fails, pruning stops there and the result is
// false. Links and other kinds of file are neither counted nor deleted.
bool pruneDumps(int folderFd, std::string_view name, std::uint32_t keep,
                DumpWorkspace& workspace) noexcept;

// Creates the file of a new dump made at `seconds`: 0600, opened for
// writing, never through a link and never over an existing file. Returns
// the descriptor (its name in workspace.dumpFileName), or -1 when every name
// of that second is taken or the file cannot be made.
int createDumpFile(int folderFd, std::string_view name, std::uint64_t seconds,
                   DumpWorkspace& workspace) noexcept;

} // namespace qo::platform::forensic::detail
