// Every platform folder of a fuzz target goes into a private tree below
// $TMPDIR, removed at exit: the code under test may open stores, settings
// and logs, never the user's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace fuzz_support {

inline std::string& isolatedRoot() {
    static std::string root;
    return root;
}

inline void removeIsolatedRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(isolatedRoot(), ignored);
}

// Makes the tree for the target `name` and points the folder variables at it.
inline void isolateFolders(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    isolatedRoot() = pattern;
    std::atexit(removeIsolatedRoot);
    const char* folders[][2] = {
        {"HOME", "home"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_RUNTIME_DIR", "run"},
        {"TMPDIR", "tmp"},
        {"MZTKELVANE_MACHINE_DIR", "machine"},
    };
    for (const auto& folder : folders) {
        const std::string path = pattern + "/" + folder[1];
        mkdir(path.c_str(), 0700);
        setenv(folder[0], path.c_str(), 1);
    }
}

} // namespace fuzz_support
