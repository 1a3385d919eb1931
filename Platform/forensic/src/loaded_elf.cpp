/*
 * Reads an ELF image already mapped into this process through SelfMemory, to check its header and
 * fetch its GNU build-id note. The ELF header leads to the program headers. The lowest PT_LOAD
 * segment gives the load bias. Each PT_NOTE segment is then copied into the caller's scratch
 * buffer and scanned by findBuildId.
 */
#include "loaded_elf.h"

#include <cstring>
#include <elf.h>

namespace qo::platform::forensic::detail {
namespace {

// More program headers than this are not looked at; real images have about
// a dozen.
constexpr std::size_t kMaxProgramHeaders = 64;

std::size_t alignUp(std::size_t value, std::size_t alignment) {
    // Rounds up to a power-of-two alignment: 5 with alignment 4 gives (5 + 3) & ~3 = 8, while 8
    // stays 8.
    return (value + alignment - 1) & ~(alignment - 1);
}

// Looks for the build-id note among `size` bytes of notes.
bool findBuildId(const unsigned char* notes, std::size_t size, std::size_t alignment,
                 unsigned char* buildId, std::uint8_t& buildIdLength) {
    std::size_t at = 0;
    while (size - at >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr note;
        std::memcpy(&note, notes + at, sizeof note);
        const std::size_t nameAt = at + sizeof note;
        const std::size_t descAt = nameAt + alignUp(note.n_namesz, alignment);
        // A note whose descriptor would run past the copied bytes ends the search with no
        // build-id.
        if (descAt > size || note.n_descsz > size - descAt)
            return false;
        // Only a build-id note named "GNU" counts, where the four name bytes include the NUL; any
        // other note is stepped over.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(notes + nameAt, "GNU", 4) == 0) {
            if (note.n_descsz == 0 || note.n_descsz > kMaxBuildIdLength)
                return false;
            std::memcpy(buildId, notes + descAt, note.n_descsz);
            buildIdLength = static_cast<std::uint8_t>(note.n_descsz);
            return true;
        }
        at = descAt + alignUp(note.n_descsz, alignment);
    }
    return false;
}

} // namespace

bool inspectLoadedElf(SelfMemory& memory, std::uintptr_t base, unsigned char* scratch,
                      std::size_t scratchSize, unsigned char* buildId,
                      std::uint8_t& buildIdLength) noexcept {
    // Cleared first, so every false return, and every true one that finds no note, leaves the
    // length at 0.
    buildIdLength = 0;
    Elf64_Ehdr header;
    if (memory.read(&header, base, sizeof header) != sizeof header)
        return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return false;
    // A valid header with no usable program headers still counts as ELF, only without a build-id.
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0)
        return true;

    Elf64_Phdr programs[kMaxProgramHeaders];
    const std::size_t count =
        header.e_phnum < kMaxProgramHeaders ? header.e_phnum : kMaxProgramHeaders;
    const std::size_t bytes = count * sizeof(Elf64_Phdr);
    if (memory.read(programs, base + header.e_phoff, bytes) != bytes)
        return true;

    // The lowest loadable segment is the one mapped at `base`; where the
    // others (and the notes) are follows from their addresses relative to it.
    const Elf64_Phdr* lowest = nullptr;
    for (std::size_t i = 0; i < count; ++i)
        if (programs[i].p_type == PT_LOAD && (!lowest || programs[i].p_vaddr < lowest->p_vaddr))
            lowest = &programs[i];
    if (!lowest)
        return true;
    // For example, an executable whose lowest PT_LOAD has p_vaddr 0x400000 and p_offset 0, mapped
    // at base 0x400000, gets bias 0, so its notes are read at their own p_vaddr.
    const std::uintptr_t bias = base - (lowest->p_vaddr - lowest->p_offset);

    for (std::size_t i = 0; i < count; ++i) {
        const Elf64_Phdr& segment = programs[i];
        if (segment.p_type != PT_NOTE)
            continue;
        // Notes longer than the scratch buffer are cut to its size, and a short read scans only
        // the bytes that arrived.
        const std::size_t wanted = segment.p_memsz < scratchSize ? segment.p_memsz : scratchSize;
        const std::size_t got = memory.read(scratch, bias + segment.p_vaddr, wanted);
        if (findBuildId(scratch, got, segment.p_align == 8 ? 8 : 4, buildId, buildIdLength))
            return true;
    }
    return true;
}

} // namespace qo::platform::forensic::detail
