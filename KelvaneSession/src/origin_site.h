// The site an origin belongs to: its registrable domain ("evil.example" for
// "https://a.b.evil.example:8443"), or the host itself for IP addresses,
// "localhost" and other names without one. Refusals and session quotas are
// kept per site, so that another port, scheme or subdomain of the same site
// is not a fresh start.
#pragma once

#include <string>

namespace kelvane_session {

// `origin` is a normalised plain origin ("scheme://host[:port]", lower case).
// An origin that is not of that form is its own site.
std::string siteOfOrigin(const std::string& origin);

} // namespace kelvane_session
