// Shared by the component's tests: a private tree of folders that every
// platform folder points into (set before any test runs), with logging of
// the component switched on into the tree.
#pragma once

#include <optional>
#include <string>

#include "platform/bstr.h"

namespace nqd_test {

const std::string& testRoot();
// Folder the component's log files go to.
std::string logFolder();
// Everything the component has logged so far (all log files).
std::string readLogs();

std::string makeTempDir(const std::string& label);

// Sets or unsets a variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// An in-string for a member: owns its COM string.
class Arg {
public:
    explicit Arg(const char16_t* text) : s_(qo::platform::bstrFromText(text)) {}
    Arg(const char16_t* text, std::uint32_t length) : s_(qo::platform::bstrAlloc(text, length)) {}
    ~Arg() { qo::platform::bstrFree(s_); }
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    qo::platform::Bstr get() const { return s_; }

private:
    qo::platform::Bstr s_;
};

// Takes an out-string from a member and frees it; nullopt for null.
std::optional<std::u16string> take(qo::platform::Bstr& s);

} // namespace nqd_test
