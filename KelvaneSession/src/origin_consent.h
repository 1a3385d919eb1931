// Which web origins may open sessions. An origin is served when it is on the
// machine's allow-list (the firm's own sites, set by the administrator) or
// the user approved it for good; any other origin's new session asks the
// user first (allow always, allow once, deny).
//
// The question is asked outside the request lock, so that pages already
// allowed keep being answered while a dialog waits for the user, and at most
// one dialog per site is open at a time. A refusal is remembered for the
// whole site (every scheme, port and subdomain of its registrable domain)
// until the gateway ends; a dialog that ran out of time or could not be
// shown is remembered for a few minutes, so a page cannot keep asking.
#pragma once

#include <string>

namespace kelvane_session {

// Local machine: origins separated by spaces or line breaks, each compared
// exactly ("https://trade.example:8443").
inline constexpr const char kAllowListKey[] = "Software\\MZTKelvane\\Gateway";
inline constexpr const char kAllowListValue[] = "AllowedOrigins";
// Current user: one value per approved origin, named by the origin.
inline constexpr const char kApprovedOriginsKey[] =
    "Software\\MZTKelvane\\Gateway\\ApprovedOrigins";

enum class OriginStanding {
    Allowed, // on the machine's list or approved by the user for good
    Refused, // its site was refused (or its dialog failed) recently
    Unknown, // the user must be asked
};

// What is known about `origin` without asking. Quiet: nothing is logged.
OriginStanding originStanding(const std::string& origin);

// True when the site of `origin` is refused now (denied, or its dialog
// failed recently), whatever the allow-lists say. Quick: no file is read.
bool siteRefusedNow(const std::string& origin);

// True when the user denied the site of `origin` in this run (rather than
// the dialog failing or running out of time). Quiet.
bool siteDeniedByUser(const std::string& origin);

// Asks the user whether `origin` may open a session, unless its standing is
// decided by then. Blocks while another dialog of the same site is open and
// then looks again, so a site has at most one dialog at a time. True when
// the user allowed it (always: the approval is stored). Thread-safe; runs
// without the request lock.
[[nodiscard]] bool askOriginConsent(const std::string& origin);

// The decision at session creation, under the request lock: allowed origins
// open sessions; an unknown origin only when the user allowed it for this
// request (`allowedNow`). Logged either way.
bool originMayOpenSession(const std::string& origin, bool allowedNow);

// The dialog program asked (default: MZTKelvaneDialog in the program folder).
// Only tests change it.
void setConsentDialogProgram(const std::string& path);

// Forgets the refusals of this run (tests).
void forgetOriginRefusals();

} // namespace kelvane_session
