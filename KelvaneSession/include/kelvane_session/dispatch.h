// The session dispatcher: turns a page's request map into a reply map.
//
// A page works in sessions. Its first request picks one of 32 slots, copies
// the adapter library into the slot's own folder, loads that private copy
// and checks the versions the page asks for; later requests that carry the
// session id are forwarded to that copy. Sessions end by the page's close or
// release, by eviction of the oldest when all slots are taken, or by the
// final release.
//
// Nothing here takes a lock: the front end handles one request at a time
// (but for the consent question, see below), and whoever releases sessions
// from another thread must hold the same request lock.
#pragma once

#include <cstdint>

#include "kelvane/json_map.h"
#include "kelvane/status_codes.h"

// The version pages compare with "minServerVersion".
inline constexpr char KELVANE_SERVICE_VERSION[] = "1.0.23.0510";

// Prepares the session table and the service's folders; run once at start.
// Every session folder and adapter copy of an earlier run is removed.
void initSessionTable();

// Releases every live session, oldest first, each adapter told, unloaded
// and its copy deleted (the final release). Needs the request lock.
void releaseAllSessions();

// The user's answer about a request's origin, obtained before the request
// lock is taken.
struct OriginConsentTicket {
    bool allowed = false; // the user allowed this origin just now
};

// True when the site of `origin` was refused (by the user, or its dialog
// failed recently) and the origin is on no allow-list: nothing it sends
// will be used. Thread-safe; needs no lock.
bool originIsRefused(const char* origin);

// The result code a refused origin is answered: kResultOriginRefused when
// the user denied its site, kResultOriginNotAsked when the user could not be
// asked. Thread-safe.
[[nodiscard]] int originRefusalResult(const char* origin);

// Under the request lock: true when `request` would open a session for an
// origin that is neither allowed nor refused, so the user must be asked
// first. The caller then lets go of the request lock, so that other pages
// are answered while the dialog waits, and calls askOriginConsentFor.
bool requestNeedsOriginConsent(const JsonMap* request, const char* origin);

// Without the request lock: asks the user whether `origin` may open a
// session. At most one dialog per site is open at a time; a request of the
// same site waits for it and then sees what it decided.
[[nodiscard]] OriginConsentTicket askOriginConsentFor(const char* origin);

// Answers one request. The caller owns `request` and frees the returned map;
// null means the connection is closed without a reply. A new session of an
// origin that is not allowed opens only with a ticket that allows it.
[[nodiscard]] JsonMap* dispatchRequest(const JsonMap* request, const char* origin,
                                       OriginConsentTicket consent = {});
