/*
 * Shared helpers for the component tests. During static initialization a hook is registered with
 * the isolation layer; it writes a log settings file under the root's home, so the component logs
 * at level 5 into logFolder(). readLogs gathers those files, and take turns a returned Bstr into
 * text and frees it.
 */
#include "test_support.h"

#include <filesystem>

#include "kelvane_test/isolated_environment.h"

namespace nqd_test {

namespace {

// The component looks for its log settings in $HOME among others.
void switchLoggingOn(const std::string& root) {
    std::filesystem::create_directories(logFolder());
    kelvane_test::writeFile(root + "/home/QoLog.ini",
                            "[MZTNQD]\nLog File=" + logFolder() + "/nqd.log\nLog Level=5\n");
}

// Registers the hook while static objects are initialized, so it is in place before any test runs.
[[maybe_unused]] const bool kHooked = kelvane_test::addIsolationHooks(switchLoggingOn);

} // namespace

std::string logFolder() {
    return kelvane_test::isolatedRoot() + "/logs";
}

std::string readLogs() {
    return kelvane_test::readAllFiles(logFolder());
}

// Copies bstrLength code units, not up to a terminator, then frees the string and nulls the
// caller's pointer so that it cannot be freed twice. A null string gives nullopt.
std::optional<std::u16string> take(qo::platform::Bstr& s) {
    if (s == nullptr)
        return std::nullopt;
    std::u16string text(s, qo::platform::bstrLength(s));
    qo::platform::bstrFree(s);
    s = nullptr;
    return text;
}

} // namespace nqd_test
