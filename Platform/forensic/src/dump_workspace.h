// The memory a crash dump needs, set aside when the dump handler is made:
// during a crash nothing may be allocated. It is mapped on its own, apart
// from the heap, so that a crash caused by a broken heap does not break it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace qo::platform::forensic::detail {

inline constexpr std::size_t kMaxBuildIdLength = 64;

// One ELF file mapped into the process, as the module list shows it.
struct ModuleRecord {
    std::uint64_t base; // where the file's first byte is mapped
    std::uint64_t end;  // end of its last mapping
    std::uint64_t inode;
    std::uint32_t device;
    std::uint32_t pathOffset; // into DumpWorkspace::pathPool
    std::uint32_t pathLength;
    std::uint32_t nameRva; // filled while the dump is written
    std::uint32_t cvRva;
    std::uint32_t cvSize;
    bool executable;
    std::uint8_t buildIdLength;
    unsigned char buildId[kMaxBuildIdLength];
};

struct DumpWorkspace {
    static constexpr std::size_t kIoSize = 64 * 1024;
    static constexpr std::size_t kMapsBufferSize = 16 * 1024;
    static constexpr std::size_t kMaxModules = 1024;
    static constexpr std::size_t kPathPoolSize = 256 * 1024;
    static constexpr std::size_t kText16Size = PATH_MAX + 1;
    static constexpr std::size_t kPruneBatch = 128;
    static constexpr std::size_t kFileNameSize = NAME_MAX + 1;
    static constexpr std::size_t kElfScratchSize = 4096;

    // Where the dumps go and what they are called, copied when the handler
    // is made, NUL-terminated.
    char folder[PATH_MAX];
    char name[kFileNameSize];
    std::size_t nameLength;
    // The file name of the dump being written.
    char dumpFileName[kFileNameSize];

    // Copies of memory and of files on their way into the dump, and the
    // folder listing while old dumps are pruned. Wiped after each dump: it
    // held stack memory.
    unsigned char io[kIoSize];
    char maps[kMapsBufferSize];
    ModuleRecord modules[kMaxModules];
    std::size_t moduleCount;
    char pathPool[kPathPoolSize];
    std::size_t pathPoolUsed;
    char16_t text16[kText16Size];
    // The oldest dumps found by one pass over the folder, sorted by name.
    char pruneNames[kPruneBatch][kFileNameSize];
    unsigned char elfScratch[kElfScratchSize];
};

} // namespace qo::platform::forensic::detail
