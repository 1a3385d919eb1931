#include "origin_consent.h"

#include <ctime>
#include <set>
#include <string_view>

#include "kelvane/log.h"
#include "kelvane_dialog/launcher.h"
#include "platform/folders.h"
#include "platform/registry.h"

namespace kelvane_session {

namespace {

namespace kd = kelvane::dialog;
using qo::platform::Hive;
using qo::platform::RegStatus;
using qo::platform::RegValue;

std::string gDialogProgram;
std::set<std::string> gRefused;

bool onMachineAllowList(const std::string& origin) {
    RegValue value;
    if (qo::platform::regGetValue(Hive::LocalMachine, kAllowListKey, kAllowListValue, value) !=
            RegStatus::Ok ||
        value.type != RegValue::Type::String)
        return false;
    std::string_view list = value.text;
    constexpr std::string_view kSeparators = " \t\r\n";
    while (!list.empty()) {
        const std::size_t start = list.find_first_not_of(kSeparators);
        if (start == std::string_view::npos)
            break;
        list.remove_prefix(start);
        const std::size_t end = list.find_first_of(kSeparators);
        if (list.substr(0, end) == origin)
            return true;
        list.remove_prefix(end == std::string_view::npos ? list.size() : end);
    }
    return false;
}

bool approvedByUser(const std::string& origin) {
    RegValue value;
    return qo::platform::regGetValue(Hive::CurrentUser, kApprovedOriginsKey, origin, value) ==
           RegStatus::Ok;
}

void storeApproval(const std::string& origin) {
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    if (qo::platform::regSetValue(Hive::CurrentUser, kApprovedOriginsKey, origin,
                                  RegValue::string(when)) != RegStatus::Ok)
        logWarning("Origin consent: the approval could not be stored for ", origin.c_str());
}

std::string dialogProgram() {
    return gDialogProgram.empty() ? qo::platform::programPath("MZTKelvaneDialog.exe")
                                  : gDialogProgram;
}

} // namespace

bool originMayOpenSession(const std::string& origin) {
    if (onMachineAllowList(origin)) {
        logNormal("Origin consent: on the machine's allow-list: ", origin.c_str());
        return true;
    }
    if (approvedByUser(origin)) {
        logNormal("Origin consent: approved by the user: ", origin.c_str());
        return true;
    }
    if (gRefused.count(origin) != 0) {
        logWarning("Origin consent: refused earlier in this run: ", origin.c_str());
        return false;
    }

    logNormal("Origin consent: asking the user about ", origin.c_str());
    kd::DialogRequest request;
    request.kind = kd::DialogKind::OriginConsent;
    request.origin = origin;
    kd::DialogAnswer answer;
    kd::LaunchOptions options;
    options.dropVariables = {kd::kTestGeometryVariable};
    std::string error;
    const int status = kd::runDialogProgram(dialogProgram(), request, answer, options, &error);
    if (!error.empty())
        logWarning("Origin consent dialog: ", error.c_str());
    if (status == kd::kStatusOk && answer.consent == kd::Consent::Always) {
        logNormal("Origin consent: allowed always: ", origin.c_str());
        storeApproval(origin);
        return true;
    }
    if (status == kd::kStatusOk && answer.consent == kd::Consent::Once) {
        logNormal("Origin consent: allowed once: ", origin.c_str());
        return true;
    }
    if (status == kd::kStatusCancelled) {
        logWarning("Origin consent: denied: ", origin.c_str());
        gRefused.insert(origin);
    } else if (status == kd::kStatusTimedOut) {
        logWarning("Origin consent: no answer in time: ", origin.c_str());
    } else {
        logWarning("Origin consent: refused, the dialog could not be shown: ", origin.c_str());
        logWarningInt("Origin consent dialog status: ", status);
    }
    return false;
}

void setConsentDialogProgram(const std::string& path) {
    gDialogProgram = path;
}

void forgetOriginRefusals() {
    gRefused.clear();
}

} // namespace kelvane_session
