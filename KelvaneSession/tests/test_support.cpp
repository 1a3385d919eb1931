/*
 * Hooks the session tests into kelvane_test's shared isolated environment and supplies the helpers
 * declared in test_support.h. addIsolationHooks is called during static initialisation with
 * prepareTree and releaseAllSessions. prepareTree takes a root, turns logging on with an ini in
 * the per-user tmp folder, points the adapters' release log at release-notes.txt, and writes five
 * origins into the LocalMachine allow-list. dispatch sends a Request through the real JSON parser
 * and dispatchRequest and copies the reply into a Reply. logText reads whatever file the log
 * library currently writes to.
 */
#include "test_support.h"

#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "kelvane/json_map.h"
#include "kelvane/qolog.h"
#include "kelvane_session/dispatch.h"
#include "kelvane_test/isolated_environment.h"
#include "origin_consent.h"
#include "platform/registry.h"
#include "session_table.h"

namespace session_test {
namespace {

// Logging on: the tests read what the session layer writes (and what it must
// not write). The stand-in adapters note their release where the tests look.
void prepareTree(const std::string& root) {
    // The folder name uses the numeric uid, under the tmp subfolder of the given root. It and the
    // log folder both exist before the ini is written.
    std::string userTemp = root + "/tmp/MZTKelvane-" + std::to_string(getuid());
    std::filesystem::create_directories(userTemp);
    std::filesystem::permissions(userTemp, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root + "/log");
    kelvane_test::writeFile(userTemp + "/MZTKelvane.ini",
                            "[MZTKelvane]\nLog File=" + root + "/log/session.log\nLog Level=5\n");
    setenv("KELVANE_FAKE_ADAPTER_LOG", releaseNotesPath().c_str(), 1);
    // The pages these tests play open sessions without being asked (the
    // consent itself is tested in ../consent_tests).
    const qo::platform::RegStatus listed = qo::platform::regSetValue(
        qo::platform::Hive::LocalMachine, kelvane_session::kAllowListKey,
        kelvane_session::kAllowListValue,
        qo::platform::RegValue::string("https://trade.example https://other.example "
                                       "https://www.trade.example:8443 http://127.0.0.1:8080 "
                                       "https://third.example"));
    // Any status other than Ok throws, instead of letting the pages run without an allow-list.
    if (listed != qo::platform::RegStatus::Ok)
        throw std::runtime_error("the machine's allow-list cannot be written");
}

// The adapter copies live in the tree: release them while it is there.
[[maybe_unused]] const bool kHooked =
    kelvane_test::addIsolationHooks(prepareTree, releaseAllSessions);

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

void copyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::string logText() {
    char current[4096];
    if (QoLogCurrentFile(current, sizeof current) <= 0)
        return std::string();
    return kelvane_test::readFile(current);
}

std::string releaseNotesPath() {
    return kelvane_test::isolatedRoot() + "/release-notes.txt";
}

// A parse failure throws with the text that was built. Both maps are freed here: the request once
// it is dispatched, the reply once it is copied.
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

// Linux only: it searches the text of /proc/self/maps for the path as a substring.
bool isMapped(const std::string& path) {
    std::string maps = kelvane_test::readFile("/proc/self/maps");
    return maps.find(path) != std::string::npos;
}

} // namespace session_test
