#include "kelvane_test/isolated_environment.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Named by the library's link options so that every test program that links
// the library keeps this object, and with it the environment below.
extern "C" const int kelvane_test_isolated_environment = 1;

namespace kelvane_test {
namespace {

struct Hooks {
    std::function<void(const std::string& root)> setUp;
    std::function<void()> tearDown;
};

struct State {
    std::string root;
    std::vector<Hooks> hooks;
    bool hooksSetUp = false;
};

State& state() {
    static State instance;
    return instance;
}

const struct {
    const char* variable;
    const char* folder;
    mode_t mode;
} kLayout[] = {
    {"HOME", "home", 0700},
    {"XDG_DATA_HOME", "data", 0700},
    {"XDG_CONFIG_HOME", "config", 0700},
    {"XDG_CACHE_HOME", "cache", 0700},
    {"XDG_STATE_HOME", "state", 0700},
    {"XDG_RUNTIME_DIR", "runtime", 0700},
    {"TMPDIR", "tmp", 0700},
    {"MZTKELVANE_MACHINE_DIR", "machine", 0755},
};

// Set, these would lead the platform layer to the real user's folders, or let
// a test that reaches a dialog open a real window on the developer's desktop.
const char* const kDroppedVariables[] = {"XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR",
                                         "DISPLAY", "WAYLAND_DISPLAY"};

// Below the temporary folder the program was started with, or /tmp when that
// is unset, relative or not a folder. Empty when neither works.
std::string makeRoot() {
    const std::string name =
        std::string("/kelvane-unit-") + program_invocation_short_name + "-XXXXXX";
    const char* base = std::getenv("TMPDIR");
    if (base != nullptr && base[0] == '/') {
        std::string pattern = base + name;
        if (mkdtemp(pattern.data()) != nullptr)
            return pattern;
    }
    std::string pattern = "/tmp" + name;
    if (mkdtemp(pattern.data()) != nullptr)
        return pattern;
    return std::string();
}

// Never follows a link; folders that a test made read-only are opened up
// first so that their entries can go.
void removeTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                removeTree(path + "/" + name);
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

class IsolatedEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        State& s = state();
        s.root = makeRoot();
        // A fatal failure here skips every test: none may run outside the tree.
        ASSERT_FALSE(s.root.empty()) << "cannot make the isolated folder tree";
        for (const auto& entry : kLayout) {
            const std::string folder = s.root + "/" + entry.folder;
            ASSERT_EQ(mkdir(folder.c_str(), entry.mode), 0) << folder;
            ASSERT_EQ(chmod(folder.c_str(), entry.mode), 0) << folder; // past the umask
            ASSERT_EQ(setenv(entry.variable, folder.c_str(), 1), 0) << entry.variable;
        }
        for (const char* variable : kDroppedVariables)
            unsetenv(variable);
        s.hooksSetUp = true;
        for (const Hooks& hooks : s.hooks) {
            if (hooks.setUp)
                hooks.setUp(s.root);
        }
    }

    void TearDown() override {
        State& s = state();
        if (s.root.empty())
            return;
        if (s.hooksSetUp) {
            for (auto hooks = s.hooks.rbegin(); hooks != s.hooks.rend(); ++hooks) {
                if (hooks->tearDown)
                    hooks->tearDown();
            }
        }
        s.hooksSetUp = false;
        removeTree(s.root);
        s.root.clear();
    }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

} // namespace

const std::string& isolatedRoot() {
    return state().root;
}

bool addIsolationHooks(std::function<void(const std::string& root)> setUp,
                       std::function<void()> tearDown) {
    State& s = state();
    s.hooks.push_back({std::move(setUp), std::move(tearDown)});
    if (s.hooksSetUp && s.hooks.back().setUp)
        s.hooks.back().setUp(s.root);
    return true;
}

std::string makeTempFolder(const std::string& label) {
    if (isolatedRoot().empty())
        throw std::logic_error("no isolated folder tree outside a running test");
    std::string pattern = isolatedRoot() + "/" + label + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

void writeFile(const std::string& path, const std::string& content, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string readAllFiles(const std::string& folder) {
    std::string all;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file())
            all += readFile(entry.path());
    }
    return all;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

} // namespace kelvane_test
