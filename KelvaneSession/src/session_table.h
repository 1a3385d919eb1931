// The session table, shared by the dispatcher and the session creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelvane/json_map.h"

enum : int { KELVANE_SESSION_COUNT = 32 };

namespace kelvane_session {

// The adapter's two exports (C linkage). The answer belongs to the adapter
// and stays valid until the next call into the same copy.
using CallMethodEntry = const char* (*)(const char* jsonText);
using CallJsonMapMethodEntry = const char* (*)(const JsonMap* map, const char* functionName);

struct SessionSlot {
    std::string sessionId; // empty: the slot is free
    // The page origin that created the session. Only requests from exactly
    // this origin select it, so one site can never drive another site's
    // session (and its component state) by learning or guessing its id.
    std::string origin;
    // The registrable domain of the origin: a site that holds more than its
    // share of the slots makes room from its own sessions.
    std::string site;
    std::string adapterName;
    std::string adapterVersion;
    std::string installerVersion;
    bool hasInstallerVersion = false;
    std::string libraryPath;
    void* module = nullptr;
    CallMethodEntry callMethod = nullptr;
    CallJsonMapMethodEntry callJsonMapMethod = nullptr;
    int browserMode = 0;
    std::int64_t initTime = 0;
};

inline constexpr std::uint64_t kFreeAgeEntry = UINT64_MAX;

SessionSlot& sessionSlot(int index);

// The slot's creation number, kFreeAgeEntry when the entry is free.
std::uint64_t sessionAge(int index);

// The value of `key` cut to `limit` bytes; empty when absent. The copy read
// from the map is wiped.
std::string readRequestValue(const JsonMap* map, const char* key, std::size_t limit);

// The data folder ("copy path") and the program folder ("execute path").
const std::string& sessionCopyPath();
const std::string& sessionExecutePath();

// Replaces the execute path taken by initSessionTable. Only tests use it, to
// lay out adapter libraries in a program folder of their own.
void setSessionExecutePath(const std::string& path);

// `<copy path>/Tempfile/Session_<index>`.
std::string sessionFolder(int index);

// The first live slot, in slot order, whose id occurs within `idText` and
// whose origin equals `origin` (any origin when null); -1 when none.
int findSessionSlot(const char* idText, const char* origin);

// The first slot whose id equals `id` exactly (any origin); -1 when none.
int findSlotWithId(const char* id);

// Adds a folder/name pair to the path table. Only tests use it, to load
// stand-in adapters.
void addAdapterLocationForTests(const std::string& libDir, const std::string& comName);

// True when the request names an adapter location the service serves: a
// PathID of the path table, or else a LibDir/ComName pair of it. Quiet.
bool adapterLocationAccepted(const JsonMap* request);

// Creates a session for `sessionId` bound to `origin`: checks the adapter
// location and the origin, takes a slot (evicting a session when all are
// used), copies and loads the adapter, asks it for its version and checks
// the versions the page asks for; the requested function itself is not run. `consentGiven`: the
// user allowed the origin for this request. Returns the slot, or -1 when creation failed; `reply`
// then holds the answer (possibly replaced).
[[nodiscard]] int createSession(const JsonMap* request, const char* sessionId, const char* origin,
                                bool consentGiven, kelvane::UniqueJsonMap& reply);

// Releases `slot` after a failure and replaces the reply with only "result"
// = `code`.
void releaseOnFailure(int slot, kelvane::UniqueJsonMap& reply, int code, const char* sourceFile,
                      int line);

// Logs "Release session index: ", releases the slot and frees its age entry.
void releaseSlotAndAge(int slot);

} // namespace kelvane_session

// The slots as a whole; the dispatcher and the tests use them.

// Ends the session in `slot` (nothing for -1 or a free slot): tells the
// adapter, unloads it and deletes the session's copy. The caller marks the
// slot's age entry free (releaseAllSessions and the dispatcher do).
void releaseSession(int slot);

// The slot with the smallest creation number, or -1 when none is used.
int findOldestSession();

// Marks the age entry of `slot` free.
void markSessionAgeFree(int slot);
