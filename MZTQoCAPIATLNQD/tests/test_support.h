// Shared by the component's tests. They run in the isolated tree of
// kelvane_test_support, with logging of the component switched on into it.
#pragma once

#include <optional>
#include <string>

#include "platform/bstr.h"

namespace nqd_test {

// Folder the component's log files go to.
std::string logFolder();
// Everything the component has logged so far (all log files).
std::string readLogs();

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
