// Points HOME, the XDG folders, TMPDIR and MZTKELVANE_MACHINE_DIR into one
// private temporary tree before any test runs, and removes it at the end.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// Registered as a gtest global environment, so SetUp runs once ahead of the whole test program and
// TearDown once after every test has finished.
class IsolatedFolders : public ::testing::Environment {
public:
    void SetUp() override {
        // The tree goes under the caller's TMPDIR when it is set and non-empty, otherwise under
        // /tmp; TMPDIR itself is then pointed inside the tree.
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/kelvane_dialog_test_XXXXXX";
        // When the caller's TMPDIR cannot hold the tree, /tmp is tried once more before giving up.
        if (mkdtemp(pattern.data()) == nullptr) {
            pattern = "/tmp/kelvane_dialog_test_XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr)
                throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        const char* folders[][2] = {
            {"HOME", "home"},
            {"XDG_DATA_HOME", "data"},
            {"XDG_CONFIG_HOME", "config"},
            {"XDG_CACHE_HOME", "cache"},
            {"XDG_RUNTIME_DIR", "runtime"},
            {"TMPDIR", "tmp"},
            {"MZTKELVANE_MACHINE_DIR", "machine"},
        };
        for (const auto& f : folders) {
            std::string path = root_ + "/" + f[1];
            std::filesystem::create_directories(path);
            // owner_all leaves the folders readable, writable and searchable by the owner only.
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
            setenv(f[0], path.c_str(), 1);
        }
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing at exit.
        std::filesystem::remove_all(root_, ignored);
    }

private:
    std::string root_;
};

// Runs during static initialisation, ahead of main; gtest owns the environment object from here
// on.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new IsolatedFolders);

} // namespace
