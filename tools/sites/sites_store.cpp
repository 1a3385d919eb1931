/*
 * Keeps the two origin lists in the registry. The user's approvals are value names under
 * kApprovedKey in the current user's hive, each holding the UTC time of approval. The
 * administrator's list is a single string value in the machine hive, split into origins when read.
 * Approving sets a value, revoking deletes one, and the registry status decides the RevokeResult.
 */
#include "sites_store.h"

#include <ctime>

#include "kelvane/plain_origin.h"
#include "platform/registry.h"

namespace kelvane_sites {

namespace {

using qo::platform::Hive;
using qo::platform::RegStatus;
using qo::platform::RegValue;

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ, which is 20 characters and fits the 32-byte
// buffer.
std::string nowUtc() {
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return when;
}

} // namespace

std::vector<ApprovedSite> approvedSites() {
    std::vector<ApprovedSite> sites;
    for (std::string& origin : qo::platform::regListValues(Hive::CurrentUser, kApprovedKey)) {
        RegValue value;
        ApprovedSite site;
        // A missing value or one that is not a string leaves since empty, but the site is still
        // listed.
        if (qo::platform::regGetValue(Hive::CurrentUser, kApprovedKey, origin, value) ==
                RegStatus::Ok &&
            value.type == RegValue::Type::String)
            site.since = value.text;
        site.origin = std::move(origin);
        sites.push_back(std::move(site));
    }
    return sites;
}

std::vector<std::string> machineAllowList() {
    RegValue value;
    if (qo::platform::regGetValue(Hive::LocalMachine, kMachineKey, kMachineValue, value) !=
            RegStatus::Ok ||
        value.type != RegValue::Type::String)
        return {};
    return kelvane::splitOriginList(value.text);
}

bool onMachineList(const std::string& origin) {
    // Compares exactly, so the caller must pass a normalised origin.
    for (const std::string& listed : machineAllowList())
        if (listed == origin)
            return true;
    return false;
}

bool approveSite(const std::string& origin) {
    return qo::platform::regSetValue(Hive::CurrentUser, kApprovedKey, origin,
                                     RegValue::string(nowUtc())) == RegStatus::Ok;
}

RevokeResult revokeSite(const std::string& origin) {
    switch (qo::platform::regDeleteValue(Hive::CurrentUser, kApprovedKey, origin)) {
    case RegStatus::Ok:
        return RevokeResult::Revoked;
    case RegStatus::NotFound:
        return RevokeResult::NotApproved;
    default:
        return RevokeResult::WriteFailed;
    }
}

} // namespace kelvane_sites
