// The session dispatcher: turns a page's request map into a reply map.
//
// A page works in sessions. Its first request picks one of 32 slots, copies
// the adapter library into the slot's own folder, loads that private copy
// and checks the versions the page asks for; later requests that carry the
// session id are forwarded to that copy. Sessions end by the page's close or
// release, by eviction of the oldest when all slots are taken, or by the
// final release.
//
// Nothing here takes a lock: the front end handles one request at a time,
// and whoever releases sessions from another thread must hold the same
// request lock.
#pragma once

#include <cstdint>

#include "kelvane/json_map.h"

// Service result codes answered by the session layer.
enum : int {
    KELVANE_RESULT_ADAPTER_LOCATION_REJECTED = 61009,
    KELVANE_RESULT_ADAPTER_CALL_FAILED = 61011,
    // The page's origin may not open a session: the user refused it (or
    // could not be asked).
    KELVANE_RESULT_ORIGIN_REFUSED = 61020,
    KELVANE_RESULT_SERVER_VERSION_TOO_LOW = 61203,
    KELVANE_RESULT_ADAPTER_VERSION_TOO_LOW = 61204,
    KELVANE_RESULT_ADAPTER_NOT_LOADED = 61902,
    KELVANE_RESULT_ADAPTER_NO_ENTRY_POINT = 61906,
    // An adapter's answer to the version query in this range is passed on.
    KELVANE_RESULT_ADAPTER_ERROR_FIRST = 61000,
    KELVANE_RESULT_ADAPTER_ERROR_LAST = 61999,
};

enum : int { KELVANE_SESSION_COUNT = 32 };

// The version pages compare with "minServerVersion".
inline constexpr char KELVANE_SERVICE_VERSION[] = "1.0.23.0510";

// Prepares the session table and the service's folders; run once at start.
// Every session folder and adapter copy of an earlier run is removed.
void initSessionTable();

// Answers one request. The caller owns `request` and frees the returned map;
// null means the connection is closed without a reply.
JsonMap* dispatchRequest(const JsonMap* request, const char* origin);

// Ends the session in `slot` (nothing for -1 or a free slot): tells the
// adapter, unloads it and deletes the session's copy. The caller marks the
// slot's age entry free (releaseAllSessions and the dispatcher do).
void releaseSession(int slot);

// The slot with the smallest creation number, or -1 when none is used.
int findOldestSession();

// Marks the age entry of `slot` free.
void markSessionAgeFree(int slot);

// Releases every live session and frees its age entry (final release).
void releaseAllSessions();
