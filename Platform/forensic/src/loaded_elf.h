// What a module list needs to know about an ELF file mapped into this
// process: whether it is one, and its GNU build-id, which lets a debugger
// find the very file (and its symbols) that was loaded.
#pragma once

#include "dump_workspace.h"
#include "self_memory.h"

#include <cstddef>
#include <cstdint>

namespace qo::platform::forensic::detail {

// Reads the ELF image whose first byte is mapped at `base`. False when no
// 64-bit little-endian ELF header is there. `buildIdLength` is 0 when the
// image has no build-id (or one longer than kMaxBuildIdLength). `scratch`
// holds the notes while they are read. Async-signal-safe.
bool inspectLoadedElf(SelfMemory& memory, std::uintptr_t base, unsigned char* scratch,
                      std::size_t scratchSize, unsigned char* buildId,
                      std::uint8_t& buildIdLength) noexcept;

} // namespace qo::platform::forensic::detail
