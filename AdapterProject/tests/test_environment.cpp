/*
 * Builds one private temporary tree at program start and points HOME, the XDG folders, TMPDIR and
 * MZTKELVANE_MACHINE_DIR at folders inside it. A googletest global environment does this in SetUp,
 * before any test, and deletes the tree in TearDown. The helpers below make folders and read and
 * write files in that tree. isolatedRoot stays empty until SetUp has run.
 */
#include "test_environment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace adapter_test {
namespace {

// Uses TMPDIR when it is set and not empty; if mkdtemp fails there, it tries /tmp once before
// throwing.
std::string createRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/kelvane_adapter_test_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        pattern = "/tmp/kelvane_adapter_test_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

class IsolatedFolders : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = createRoot();
        const char* folders[][2] = {
            {"HOME", "home"},
            {"XDG_DATA_HOME", "data"},
            {"XDG_CONFIG_HOME", "config"},
            {"XDG_CACHE_HOME", "cache"},
            {"XDG_STATE_HOME", "state"},
            {"XDG_RUNTIME_DIR", "runtime"},
            {"TMPDIR", "tmp"},
            {"MZTKELVANE_MACHINE_DIR", "machine"},
        };
        for (const auto& entry : folders) {
            std::string path = root_ + "/" + entry[1];
            std::filesystem::create_directories(path);
            // permissions replaces the mode bits, so each folder ends up 0700.
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
            // The 1 overwrites whatever the variable held, so nothing reaches the user's real
            // folders.
            setenv(entry[0], path.c_str(), 1);
        }
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

IsolatedFolders* environment() {
    // Built once; googletest owns the environment after AddGlobalTestEnvironment and deletes it.
    static IsolatedFolders* instance = [] {
        auto* env = new IsolatedFolders();
        ::testing::AddGlobalTestEnvironment(env);
        return env;
    }();
    return instance;
}

// Evaluated during static initialization, so the environment is registered before main runs the
// tests.
const bool registered = environment() != nullptr;

} // namespace

const std::string& isolatedRoot() {
    return environment()->root();
}

std::string makeTempFolder(const std::string& label) {
    std::string pattern = isolatedRoot() + "/" + label + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readAllFiles(const std::string& folder) {
    std::string all;
    std::error_code error;
    // With the error_code overload a missing folder gives empty text. Iteration order is
    // unspecified, so callers should search the result rather than compare it whole.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        all += content.str();
    }
    return all;
}

} // namespace adapter_test
