// Points every folder the runtime may touch into a private temporary tree
// before any test runs, and removes the tree at the end.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "kelvane/qolog.h"
#include "test_support.h"

namespace kelvane_test {
namespace {

// mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access. The root
// goes under TMPDIR when it is set and non-empty, otherwise under /tmp.
std::string createRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/kelvane_util_test_XXXXXX";
    // A failure under TMPDIR is retried under /tmp. Only a second failure throws, which aborts the
    // test program.
    if (mkdtemp(pattern.data()) == nullptr) {
        // The tree may also be missing because TMPDIR names no folder.
        pattern = "/tmp/kelvane_util_test_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// Each variable is overwritten (setenv's third argument is 1) with a subfolder of the root,
// limited to owner access. Everything the runtime resolves from these variables, including the
// temp folder, then lands inside the root.
void isolate(const std::string& root) {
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
        std::string path = root + "/" + entry[1];
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        setenv(entry[0], path.c_str(), 1);
    }
}

class IsolatedFolders : public ::testing::Environment {
public:
    // Runs before the first test; listing the tests creates nothing.
    void SetUp() override {
        // The root exists only from this point. isolatedRoot() returns an empty string before the
        // first test starts.
        root_ = createRoot();
        isolate(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code form keeps a failed removal from throwing during the program's shutdown.
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

IsolatedFolders* environment() {
    // The function-local static registers exactly one environment, however often it is called.
    // gtest takes ownership of the pointer.
    static IsolatedFolders* instance = [] {
        auto* env = new IsolatedFolders();
        ::testing::AddGlobalTestEnvironment(env);
        return env;
    }();
    return instance;
}

// Running at static initialisation registers the environment before RUN_ALL_TESTS starts.
const bool registered = environment() != nullptr;

} // namespace

const std::string& isolatedRoot() {
    return environment()->root();
}

std::string makeTempFolder(const std::string& label) {
    // Folders are created under the isolated root, so they are removed together with it.
    std::string pattern = isolatedRoot() + "/" + label + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void writeFile(const std::string& path, const std::string& content) {
    // Binary and trunc write the bytes exactly and replace any old content. Failures to open or
    // write are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    // getline splits only on '\n', so a '\r' stays at the end of a line. A last line without a
    // newline is still returned.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool fileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::string todaysLogFile(const std::string& logPath, int rotationIndex) {
    // This uses the local date, the same way QoLog names its files. A run that crosses midnight
    // could name a different file.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char name[128];
    QoLogChooseFileName(logPath.c_str(), rotationIndex, local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, name, sizeof name);
    return name;
}

} // namespace kelvane_test
