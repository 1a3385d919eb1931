// The origins that may use the gateway without asking, as the gateway reads
// them (KelvaneSession/src/origin_consent.h): the user's own approvals, and
// the administrator's machine-wide allow-list, which the user only reads.
// Shared by MZTKelvaneSites and the monitor's settings view.
#pragma once

#include <string>
#include <vector>

namespace kelvane_sites {

// Where the two lists live in the registry.
inline constexpr char kMachineKey[] = "Software\\MZTKelvane\\Gateway";
inline constexpr char kMachineValue[] = "AllowedOrigins";
inline constexpr char kApprovedKey[] = "Software\\MZTKelvane\\Gateway\\ApprovedOrigins";

struct ApprovedSite {
    std::string origin; // the stored value's name, exactly as stored
    std::string since;  // when it was approved (UTC, ISO 8601); may be empty
};

// The user's approvals, in the registry's order.
std::vector<ApprovedSite> approvedSites();

// The administrator's allow-list, each entry as it stands.
std::vector<std::string> machineAllowList();
bool onMachineList(const std::string& origin);

// Approves `origin` for good (a plain normalised origin: the caller checks).
[[nodiscard]] bool approveSite(const std::string& origin);

enum class RevokeResult { Revoked, NotApproved, WriteFailed };
// Withdraws the approval stored under exactly this name.
[[nodiscard]] RevokeResult revokeSite(const std::string& origin);

} // namespace kelvane_sites
