/*
 * Before any test runs, a googletest global environment makes a private temporary tree and points
 * HOME, the XDG folders, TMPDIR and the machine folder into subfolders of it; after all tests it
 * deletes the tree. The helpers below create folders, files and modes inside that tree. ScopedEnv
 * remembers a variable's old value and puts it back when it goes out of scope.
 */
#include "test_env.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace platform_test {

namespace {

// A function-local static is built on its first call, so it does not depend on the order in which
// namespace-scope objects are initialized.
std::string& rootStorage() {
    static std::string root;
    return root;
}

class IsolatedEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The tree itself goes below the real temporary folder; nothing of
        // the platform layer is asked for a folder before the switch.
        const char* base = std::getenv("TMPDIR");
        // Only an absolute TMPDIR is used as the base; if it is unset or relative, the tree goes
        // under /tmp.
        std::string pattern =
            std::string(base && base[0] == '/' ? base : "/tmp") + "/platform-tests-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern becomes the real path that is stored as
        // the root.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        rootStorage() = pattern;
        const struct {
            const char* var;
            const char* sub;
        } layout[] = {{"HOME", "home"},
                      {"XDG_DATA_HOME", "data"},
                      {"XDG_CONFIG_HOME", "config"},
                      {"XDG_RUNTIME_DIR", "runtime"},
                      {"TMPDIR", "tmp"},
                      {"MZTKELVANE_MACHINE_DIR", "machine"}};
        for (const auto& entry : layout) {
            std::string dir = pattern + "/" + entry.sub;
            // The machine folder is made 0755; every other folder is 0700.
            mkdir(dir.c_str(), entry.sub == std::string("machine") ? 0755 : 0700);
            setenv(entry.var, dir.c_str(), 1);
        }
        // These variables are removed so they cannot point outside the tree.
        unsetenv("XDG_DESKTOP_DIR");
        unsetenv("XDG_DOCUMENTS_DIR");
        unsetenv("XDG_DOWNLOAD_DIR");
    }
    void TearDown() override {
        // The root is empty only when SetUp failed before it was set.
        if (!rootStorage().empty())
            removeTree(rootStorage());
    }
};

// The environment is registered during static initialization, so it is in place before the tests
// run; googletest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

} // namespace

const std::string& testRoot() {
    return rootStorage();
}

std::string makeTempDir(const std::string& label) {
    std::string pattern = testRoot() + "/" + label + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void writeFile(const std::string& path, const std::string& content, int mode) {
    {
        // The inner scope closes the stream, so the content is written before chmod runs.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // chmod sets exactly the requested mode, whatever the umask was when the file was created.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A missing or unreadable file gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

int modeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return static_cast<int>(st.st_mode & 07777);
}

void removeTree(const std::string& path) {
    // lstat is used so that a symlink is unlinked rather than followed.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700); // tests make folders read-only
        if (DIR* dir = opendir(path.c_str())) {
            // Children are removed depth-first before the folder's own rmdir; failures are ignored
            // throughout.
            while (dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                if (name != "." && name != "..")
                    removeTree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    // A variable that existed before is restored, even if it was empty; one that did not exist is
    // unset.
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

} // namespace platform_test
