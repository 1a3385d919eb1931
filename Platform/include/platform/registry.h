// A small file-backed registry. Keys are backslash-separated paths compared
// without case; values are typed. Each hive is one file; writes are atomic
// (write, fsync, rename) under a lock.
//   current user:  $XDG_CONFIG_HOME/MZTKelvane/registry
//   local machine: <machine folder>/registry (writable by root only; a write
//                  by a normal user fails with AccessDenied)
//   classes root:  reads "Software\Classes\<key>" of the current user, then of
//                  the local machine; writes go to the current user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qo::platform {

enum class Hive { CurrentUser, LocalMachine, ClassesRoot };

enum class RegStatus { Ok, NotFound, AccessDenied, IoError, BadData };

struct RegValue {
    enum class Type { String, Dword, Binary } type = Type::String;
    std::string text;                // Type::String (UTF-8)
    std::uint32_t number = 0;        // Type::Dword
    std::vector<std::uint8_t> bytes; // Type::Binary

    static RegValue string(std::string s);
    static RegValue dword(std::uint32_t n);
    static RegValue binary(std::vector<std::uint8_t> b);
};

// Reads one value; `name` empty is the key's default value.
[[nodiscard]] RegStatus regGetValue(Hive hive, const std::string& key, const std::string& name,
                                    RegValue& out);
// Creates the key as needed and sets the value.
[[nodiscard]] RegStatus regSetValue(Hive hive, const std::string& key, const std::string& name,
                                    const RegValue& value);
[[nodiscard]] RegStatus regDeleteValue(Hive hive, const std::string& key, const std::string& name);
// Deletes the key with all its subkeys and values.
[[nodiscard]] RegStatus regDeleteKey(Hive hive, const std::string& key);
// True when the key exists (has a value or a subkey, or was created empty).
[[nodiscard]] bool regKeyExists(Hive hive, const std::string& key);
[[nodiscard]] RegStatus regCreateKey(Hive hive, const std::string& key);
// Direct subkey names and value names of a key, in the order stored.
std::vector<std::string> regListSubkeys(Hive hive, const std::string& key);
std::vector<std::string> regListValues(Hive hive, const std::string& key);

// Path of a hive's file (for tests and diagnostics).
std::string regHivePath(Hive hive);

// How many writes this process (this copy of the library) has made to any
// hive. A reader that keeps a value for a moment compares it to see its own
// process's changes at once.
std::uint64_t regWritesInThisProcess();

} // namespace qo::platform
