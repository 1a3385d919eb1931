#include "test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace nqd_test {

namespace {

std::string& rootStorage() {
    static std::string root;
    return root;
}

class IsolatedEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/nqd-tests-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            pattern = "/tmp/nqd-tests-XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr)
                throw std::runtime_error("mkdtemp failed");
        }
        rootStorage() = pattern;
        const char* layout[][2] = {
            {"HOME", "home"},
            {"XDG_DATA_HOME", "data"},
            {"XDG_CONFIG_HOME", "config"},
            {"XDG_CACHE_HOME", "cache"},
            {"XDG_RUNTIME_DIR", "runtime"},
            {"TMPDIR", "tmp"},
            {"MZTKELVANE_MACHINE_DIR", "machine"},
        };
        for (const auto& entry : layout) {
            const std::string dir = pattern + "/" + entry[1];
            std::filesystem::create_directories(dir);
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
            setenv(entry[0], dir.c_str(), 1);
        }
        for (const char* name : {"XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR"})
            unsetenv(name);
        // The component looks for its log settings in $HOME among others.
        std::filesystem::create_directories(logFolder());
        std::ofstream ini(pattern + "/home/QoLog.ini");
        ini << "[MZTNQD]\nLog File=" << logFolder() << "/nqd.log\nLog Level=5\n";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(rootStorage(), ignored);
    }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

} // namespace

const std::string& testRoot() {
    return rootStorage();
}

std::string logFolder() {
    return testRoot() + "/logs";
}

std::string readLogs() {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder(), ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

std::string makeTempDir(const std::string& label) {
    std::string pattern = testRoot() + "/" + label + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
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

std::optional<std::u16string> take(qo::platform::Bstr& s) {
    if (s == nullptr)
        return std::nullopt;
    std::u16string text(s, qo::platform::bstrLength(s));
    qo::platform::bstrFree(s);
    s = nullptr;
    return text;
}

} // namespace nqd_test
