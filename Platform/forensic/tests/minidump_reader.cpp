/*
 * Holds the whole dump as one string and decodes it at fixed offsets, without defining any record
 * structs for the file layout. Every read goes through check, which throws std::out_of_range on
 * any access past the end. stream looks up a stream's location in the directory. threads, modules,
 * memory and exception decode their stream's records, giving an empty result when the stream is
 * absent.
 */
#include "minidump_reader.h"

#include <cstring>
#include <stdexcept>

namespace forensic_test {

MinidumpReader::MinidumpReader(std::string bytes) : data_(std::move(bytes)) {
    // The size test comes first, so that a short input throws runtime_error here rather than
    // out_of_range from u16.
    if (data_.size() < 32 || data_.compare(0, 4, "MDMP") != 0 || u16(4) != 0xa793)
        throw std::runtime_error("not a minidump");
}

void MinidumpReader::check(std::uint64_t at, std::uint64_t size) const {
    // Compared as size > length - at, not at + size > length, so a huge size cannot wrap around;
    // for a 32-byte dump, at 10 allows sizes up to 22.
    if (at > data_.size() || size > data_.size() - at)
        throw std::out_of_range("minidump read beyond its end");
}

std::uint16_t MinidumpReader::u16(std::uint64_t at) const {
    check(at, 2);
    std::uint16_t value;
    // memcpy allows unaligned offsets; the value is taken in host byte order.
    std::memcpy(&value, data_.data() + at, 2);
    return value;
}

std::uint32_t MinidumpReader::u32(std::uint64_t at) const {
    check(at, 4);
    std::uint32_t value;
    std::memcpy(&value, data_.data() + at, 4);
    return value;
}

std::uint64_t MinidumpReader::u64(std::uint64_t at) const {
    check(at, 8);
    std::uint64_t value;
    std::memcpy(&value, data_.data() + at, 8);
    return value;
}

std::string MinidumpReader::bytes(std::uint64_t at, std::uint64_t size) const {
    check(at, size);
    return data_.substr(at, size);
}

std::optional<MinidumpReader::Location> MinidumpReader::stream(std::uint32_t type) const {
    const std::uint32_t count = u32(8);
    const std::uint32_t directory = u32(12);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Directory entries are 12 bytes (type, size, rva), so entry 2 starts at directory + 24;
        // the first entry of a type wins.
        const std::uint64_t entry = directory + 12ull * i;
        if (u32(entry) == type) {
            Location location{u32(entry + 4), u32(entry + 8)};
            // A stream reaching past the end throws here, so callers can read its leading count
            // word.
            check(location.rva, location.size);
            return location;
        }
    }
    return std::nullopt;
}

std::vector<MinidumpReader::Thread> MinidumpReader::threads() const {
    std::vector<Thread> list;
    const auto at = stream(3);
    if (!at)
        return list;
    const std::uint32_t count = u32(at->rva);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A 4-byte count, then 48-byte records: id at 0, stack start at 24, stack location at 32,
        // context location at 40.
        const std::uint64_t record = at->rva + 4 + 48ull * i;
        list.push_back(Thread{u32(record), u64(record + 24),
                              Location{u32(record + 32), u32(record + 36)},
                              Location{u32(record + 40), u32(record + 44)}});
    }
    return list;
}

std::vector<MinidumpReader::Module> MinidumpReader::modules() const {
    std::vector<Module> list;
    const auto at = stream(4);
    if (!at)
        return list;
    const std::uint32_t count = u32(at->rva);
    for (std::uint32_t i = 0; i < count; ++i) {
        // 108-byte records: name rva at 20, CodeView size at 76 and rva at 80.
        const std::uint64_t record = at->rva + 4 + 108ull * i;
        list.push_back(Module{u64(record), u32(record + 8), text(u32(record + 20)),
                              bytes(u32(record + 80), u32(record + 76))});
    }
    return list;
}

std::vector<MinidumpReader::Memory> MinidumpReader::memory() const {
    std::vector<Memory> list;
    const auto at = stream(5);
    if (!at)
        return list;
    const std::uint32_t count = u32(at->rva);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t record = at->rva + 4 + 16ull * i;
        list.push_back(Memory{u64(record), Location{u32(record + 8), u32(record + 12)}});
    }
    return list;
}

std::optional<MinidumpReader::Exception> MinidumpReader::exception() const {
    const auto at = stream(6);
    if (!at)
        return std::nullopt;
    // Thread id at 0, exception code at 8, flags at 12, address at 24, context location at 160.
    return Exception{u32(at->rva), u32(at->rva + 8), u32(at->rva + 12), u64(at->rva + 24),
                     Location{u32(at->rva + 160), u32(at->rva + 164)}};
}

std::string MinidumpReader::text(std::uint32_t rva) const {
    const std::uint32_t length = u32(rva);
    std::string utf8;
    // The length counts bytes, so 6 gives three units and an odd last byte is dropped; each unit
    // becomes one to three UTF-8 bytes on its own.
    for (std::uint32_t i = 0; i + 1 < length; i += 2) {
        const std::uint16_t unit = u16(rva + 4ull + i);
        if (unit < 0x80) {
            utf8.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | unit >> 6));
            utf8.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            utf8.push_back(static_cast<char>(0xE0 | unit >> 12));
            utf8.push_back(static_cast<char>(0x80 | (unit >> 6 & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    return utf8;
}

} // namespace forensic_test
