// Points every folder the session layer may touch into a private temporary
// tree before any test runs, turns logging on into a file of that tree, and
// removes the tree at the end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "kelvane/json_map.h"
#include "kelvane/qolog.h"
#include "kelvane_session/dispatch.h"
#include "test_support.h"

namespace session_test {
namespace {

// Creates a fresh folder from the pattern under $TMPDIR, or under /tmp when TMPDIR is unset or
// empty, and returns its path. mkdtemp overwrites the six X's in the string's own buffer, which is
// why pattern.data() is passed and pattern is returned. If the first base fails, for example
// because TMPDIR names a missing folder, it tries once more under /tmp before throwing.
std::string createRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/kelvane_session_test_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        pattern = "/tmp/kelvane_session_test_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// Registered as a gtest global environment, so SetUp runs once before the first test and TearDown
// once after the last. The variables it sets hold for every test in the process.
class IsolatedFolders : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = createRoot();
        // Each pair is a variable name and the subfolder of root_ it is pointed at. setenv's third
        // argument, 1, replaces any inherited value. owner_all replaces the folder's mode, leaving
        // it 0700 whatever the umask.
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
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
            setenv(entry[0], path.c_str(), 1);
        }
        // Logging on: the tests read what the session layer writes (and
        // what it must not write).
        std::string userTemp = root_ + "/tmp/MZTKelvane-" + std::to_string(getuid());
        std::filesystem::create_directories(userTemp);
        std::filesystem::permissions(userTemp, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(root_ + "/log");
        writeFile(userTemp + "/MZTKelvane.ini",
                  "[MZTKelvane]\nLog File=" + root_ + "/log/session.log\nLog Level=5\n");
        // releaseNotesPath() reaches root_ through environment(), so this line must come after
        // root_ is assigned above.
        setenv("KELVANE_FAKE_ADAPTER_LOG", releaseNotesPath().c_str(), 1);
    }
    // Sessions are released before the tree is removed. remove_all with an error_code does not
    // throw, so anything it cannot delete stays behind without failing the run.
    void TearDown() override {
        releaseAllSessions();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// The lambda runs only on the first call and hands the environment to gtest, which owns it from
// then on. Later calls return the same pointer.
IsolatedFolders* environment() {
    static IsolatedFolders* instance = [] {
        auto* env = new IsolatedFolders();
        ::testing::AddGlobalTestEnvironment(env);
        return env;
    }();
    return instance;
}

// Calling environment() during this file's static initialisation registers the environment even
// when no test asks for the root.
const bool registered = environment() != nullptr;

// Quotes text as a JSON string. A double quote or backslash gains a backslash, a newline becomes
// the two characters \n, and other control characters pass unchanged; for example a"b gives
// "a\"b".
std::string jsonQuote(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted.push_back('\\');
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        quoted.push_back(c);
    }
    return quoted + "\"";
}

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

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// symlink_status does not follow links, so a dangling symlink counts as existing. Any error yields
// false.
bool pathExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

void copyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Asks the log library for the current log file's path. A result of zero or less means there is
// none, and the text is empty.
std::string logText() {
    char current[4096];
    if (QoLogCurrentFile(current, sizeof current) <= 0)
        return std::string();
    return readFile(current);
}

std::string releaseNotesPath() {
    return isolatedRoot() + "/release-notes.txt";
}

// Pairs are written in the map's sorted key order, so {b:1, a:2} becomes {"a": "2", "b": "1"}. The
// request map is freed right after dispatching, and the reply after its entries are copied.
Reply dispatch(const Request& request, const char* origin, bool* answered) {
    std::string text = "{";
    for (const auto& [key, value] : request) {
        if (text.size() > 1)
            text += ", ";
        text += jsonQuote(key) + ": " + jsonQuote(value);
    }
    text += "}";
    JsonMap* map = parseJsonMap(text.c_str());
    if (map == nullptr)
        throw std::runtime_error("request did not parse: " + text);
    JsonMap* reply = dispatchRequest(map, origin);
    freeJsonMap(map);
    // A null reply and an empty reply map both give an empty Reply, so only answered tells them
    // apart.
    if (answered != nullptr)
        *answered = reply != nullptr;
    Reply entries;
    if (reply == nullptr)
        return entries;
    for (int i = 0; i < reply->count; ++i) {
        const JsonMapEntry& entry = reply->entries[i];
        entries[entry.key] =
            entry.value != nullptr ? std::optional<std::string>(entry.value) : std::nullopt;
    }
    freeJsonMap(reply);
    return entries;
}

// This is a plain substring search over /proc/self/maps, so a path that is a prefix of another
// mapped file's path also counts.
bool isMapped(const std::string& path) {
    std::string maps = readFile("/proc/self/maps");
    return maps.find(path) != std::string::npos;
}

} // namespace session_test
