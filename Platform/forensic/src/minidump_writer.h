// Writing a minidump of this process: system information, the crashing
// thread with its registers and the top of its stack, the exception, the
// ELF modules with their build-ids, the process id and the memory map.
#pragma once

#include "dump_workspace.h"
#include "platform/crash_dump.h"

#include <cstdint>

namespace qo::platform::forensic::detail {

// Dumps are written on x86-64 only: the thread context is the one part of
// the format that depends on the processor, and only that one is written.
#if defined(__x86_64__)
inline constexpr bool kMinidumpSupported = true;
#else
inline constexpr bool kMinidumpSupported = false;
#endif

// Writes the dump into `fd`, an empty file open for writing. `crash` null:
// the calling thread as it is, without an exception. `timeStamp` goes into
// the header. False when the file could not be written. Async-signal-safe.
bool writeMinidump(int fd, const CrashInfo* crash, std::uint32_t timeStamp,
                   DumpWorkspace& workspace) noexcept;

} // namespace qo::platform::forensic::detail
