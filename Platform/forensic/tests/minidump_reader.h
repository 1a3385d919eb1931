// Reading the minidumps the tests make, by the field offsets of the
// published format (not by the writer's own record types, so that a layout
// mistake there shows up here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace forensic_test {

class MinidumpReader {
public:
    // Throws std::runtime_error when `bytes` has no minidump header.
    explicit MinidumpReader(std::string bytes);

    struct Location {
        std::uint32_t size = 0;
        std::uint32_t rva = 0;
    };
    struct Thread {
        std::uint32_t id = 0;
        std::uint64_t stackStart = 0;
        Location stack;
        Location context;
    };
    struct Module {
        std::uint64_t base = 0;
        std::uint32_t size = 0;
        std::string name;
        std::string codeView; // the whole CodeView record
    };
    struct Exception {
        std::uint32_t threadId = 0;
        std::uint32_t code = 0;
        std::uint32_t flags = 0;
        std::uint64_t address = 0;
        Location context;
    };
    struct Memory {
        std::uint64_t start = 0;
        Location data;
    };

    std::uint32_t timeStamp() const { return u32(20); }
    std::optional<Location> stream(std::uint32_t type) const;
    std::vector<Thread> threads() const;
    std::vector<Module> modules() const;
    std::vector<Memory> memory() const;
    std::optional<Exception> exception() const;
    // A MINIDUMP_STRING as UTF-8 (characters of the basic plane).
    std::string text(std::uint32_t rva) const;

    std::uint16_t u16(std::uint64_t at) const;
    std::uint32_t u32(std::uint64_t at) const;
    std::uint64_t u64(std::uint64_t at) const;
    std::string bytes(std::uint64_t at, std::uint64_t size) const;

private:
    void check(std::uint64_t at, std::uint64_t size) const;
    std::string data_;
};

// x86-64 CONTEXT fields.
inline constexpr std::uint32_t kContextFlagsOffset = 0x30;
inline constexpr std::uint32_t kContextRspOffset = 0x98;
inline constexpr std::uint32_t kContextRipOffset = 0xf8;

} // namespace forensic_test
