#include "origin_consent.h"

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "kelvane/log.h"
#include "kelvane/plain_origin.h"
#include "kelvane/status_codes.h"
#include "kelvane_dialog/launcher.h"
#include "origin_site.h"
#include "platform/folders.h"
#include "platform/registry.h"

namespace kelvane_session {

namespace {

namespace kd = kelvane::dialog;
using qo::platform::Hive;
using qo::platform::RegStatus;
using qo::platform::RegValue;
using Clock = std::chrono::steady_clock;

// A dialog that ran out of time or could not be shown is not asked again for
// this long: the user was away or has no desktop, and a page must not be
// able to start one dialog program per request.
constexpr std::chrono::minutes kFailedDialogMemory{5};

struct SiteRefusal {
    bool forGood = false;      // the user said no: until the gateway ends
    Clock::time_point until{}; // otherwise: the dialog failed, until then
};

// Consent state is read by requests on several threads at once; this lock
// guards it and is never held while a dialog is open.
std::mutex gConsentLock;
std::string gDialogProgram;
std::map<std::string, SiteRefusal> gRefusedSites;
// One entry per site whose dialog is open or awaited: its holder is the one
// request allowed to ask.
std::map<std::string, std::shared_ptr<std::mutex>> gAskingSites;

bool onMachineAllowList(const std::string& origin) {
    RegValue value;
    if (qo::platform::regGetValue(Hive::LocalMachine, kAllowListKey, kAllowListValue, value) !=
            RegStatus::Ok ||
        value.type != RegValue::Type::String)
        return false;
    for (const std::string& listed : kelvane::splitOriginList(value.text)) {
        if (listed == origin)
            return true;
    }
    return false;
}

bool approvedByUser(const std::string& origin) {
    RegValue value;
    return qo::platform::regGetValue(Hive::CurrentUser, kApprovedOriginsKey, origin, value) ==
           RegStatus::Ok;
}

bool siteRefused(const std::string& site) {
    std::lock_guard<std::mutex> guard(gConsentLock);
    auto found = gRefusedSites.find(site);
    if (found == gRefusedSites.end())
        return false;
    if (found->second.forGood || Clock::now() < found->second.until)
        return true;
    gRefusedSites.erase(found);
    return false;
}

void rememberRefusal(const std::string& site, bool forGood) {
    std::lock_guard<std::mutex> guard(gConsentLock);
    SiteRefusal& refusal = gRefusedSites[site];
    refusal.forGood = refusal.forGood || forGood;
    refusal.until = Clock::now() + kFailedDialogMemory;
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
    std::lock_guard<std::mutex> guard(gConsentLock);
    return gDialogProgram.empty() ? qo::platform::programPath("MZTKelvaneDialog.exe")
                                  : gDialogProgram;
}

// The turn of `site`: whoever holds its lock may show the site's dialog.
std::shared_ptr<std::mutex> siteTurn(const std::string& site) {
    std::lock_guard<std::mutex> guard(gConsentLock);
    std::shared_ptr<std::mutex>& turn = gAskingSites[site];
    if (!turn)
        turn = std::make_shared<std::mutex>();
    return turn;
}

void dropSiteTurn(const std::string& site, std::shared_ptr<std::mutex>& turn) {
    std::lock_guard<std::mutex> guard(gConsentLock);
    auto found = gAskingSites.find(site);
    turn.reset();
    // Only the map holds it now: nobody waits for this site any more.
    if (found != gAskingSites.end() && found->second.use_count() == 1)
        gAskingSites.erase(found);
}

bool runConsentDialog(const std::string& origin, const std::string& site) {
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
    if (status == kelvane::kStatusOk && answer.consent == kd::Consent::Always) {
        logNormal("Origin consent: allowed always: ", origin.c_str());
        storeApproval(origin);
        return true;
    }
    if (status == kelvane::kStatusOk && answer.consent == kd::Consent::Once) {
        logNormal("Origin consent: allowed once: ", origin.c_str());
        return true;
    }
    if (status == kelvane::kStatusCancelled) {
        logWarning("Origin consent: denied: ", origin.c_str());
        logWarning("Origin consent: refused from now on for the site ", site.c_str());
        rememberRefusal(site, true);
    } else if (status == kelvane::kStatusDialogTimeout) {
        logWarning("Origin consent: no answer in time: ", origin.c_str());
        rememberRefusal(site, false);
    } else {
        logWarning("Origin consent: refused, the dialog could not be shown: ", origin.c_str());
        logWarningInt("Origin consent dialog status: ", status);
        rememberRefusal(site, false);
    }
    return false;
}

} // namespace

OriginStanding originStanding(const std::string& origin) {
    if (onMachineAllowList(origin) || approvedByUser(origin))
        return OriginStanding::Allowed;
    if (siteRefused(siteOfOrigin(origin)))
        return OriginStanding::Refused;
    return OriginStanding::Unknown;
}

bool siteRefusedNow(const std::string& origin) {
    {
        // Every request asks; finding its site costs a suffix-list lookup
        // that nothing refused needs.
        std::lock_guard<std::mutex> guard(gConsentLock);
        if (gRefusedSites.empty())
            return false;
    }
    return siteRefused(siteOfOrigin(origin));
}

bool siteDeniedByUser(const std::string& origin) {
    std::lock_guard<std::mutex> guard(gConsentLock);
    auto found = gRefusedSites.find(siteOfOrigin(origin));
    return found != gRefusedSites.end() && found->second.forGood;
}

bool askOriginConsent(const std::string& origin) {
    const std::string site = siteOfOrigin(origin);
    std::shared_ptr<std::mutex> turn = siteTurn(site);
    bool allowed = false;
    {
        std::lock_guard<std::mutex> myTurn(*turn);
        // A dialog of the same site may have decided while this request waited.
        switch (originStanding(origin)) {
        case OriginStanding::Allowed:
            allowed = true;
            break;
        case OriginStanding::Refused:
            allowed = false;
            break;
        case OriginStanding::Unknown:
            allowed = runConsentDialog(origin, site);
            break;
        }
    }
    dropSiteTurn(site, turn);
    return allowed;
}

bool originMayOpenSession(const std::string& origin, bool allowedNow) {
    if (onMachineAllowList(origin)) {
        logNormal("Origin consent: on the machine's allow-list: ", origin.c_str());
        return true;
    }
    if (approvedByUser(origin)) {
        logNormal("Origin consent: approved by the user: ", origin.c_str());
        return true;
    }
    if (allowedNow)
        return true;
    if (siteRefused(siteOfOrigin(origin)))
        logWarning("Origin consent: refused earlier in this run: ", origin.c_str());
    else
        logWarning("Origin consent: not asked, refused: ", origin.c_str());
    return false;
}

void setConsentDialogProgram(const std::string& path) {
    std::lock_guard<std::mutex> guard(gConsentLock);
    gDialogProgram = path;
}

void forgetOriginRefusals() {
    std::lock_guard<std::mutex> guard(gConsentLock);
    gRefusedSites.clear();
}

} // namespace kelvane_session
