// Which web origins may open sessions. An origin is served when it is on the
// machine's allow-list (the firm's own sites, set by the administrator) or
// the user approved it for good; any other origin's new session asks the
// user first (allow always, allow once, deny).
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

// Decides whether a new session may be opened for `origin`, asking the user
// through the dialog program when neither list holds it. "Allow always" is
// stored for the user; "allow once" lets this one session open. A refusal
// (Deny or closing the dialog) is remembered until the gateway ends, so a
// page cannot keep asking; a dialog that ran out of time or could not be
// shown asks again next time. Every decision is logged.
bool originMayOpenSession(const std::string& origin);

// The dialog program asked (default: MZTKelvaneDialog in the program folder).
// Only tests change it.
void setConsentDialogProgram(const std::string& path);

// Forgets the refusals of this run (tests).
void forgetOriginRefusals();

} // namespace kelvane_session
