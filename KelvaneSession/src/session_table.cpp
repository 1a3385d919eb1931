// The session table: slots, their ages, session creation with the adapter's
// private copy, the version checks, and release.
#include "session_table.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "kelvane_session/dispatch.h"
#include "origin_consent.h"
#include "origin_site.h"
#include "platform/folders.h"
#include "session_files.h"
#include "value_store.h"

namespace kelvane_session {

namespace {

constexpr char kVersionMarkerName[] = "MZTKelvaneMainVersion";
constexpr char kVersionMarkerText[] = "Kelvane version=1.0.23.0510";
constexpr char kLibrarySuffix[] = ".so";
constexpr std::size_t kShortValueLimit = 63;
constexpr std::size_t kLongValueLimit = 511;
constexpr char kMaskedSessionId[] = "********";

struct AdapterLocation {
    std::string libDir;
    std::string comName;
};

struct PathTableRow {
    const char* pathId;
    const char* libDir;
    const char* comName;
};

constexpr PathTableRow kPathTable[] = {
    {"ABF46988D16145629516C7A0BFB2C33C", "MZT", "MZTQoCAPIATL2Adapter"},
    {"DDAC1D6CB4FC417BB421BAEC84687B04", "MZT", "MZTQoCAPIATLNQDAdapter"},
};

std::array<SessionSlot, KELVANE_SESSION_COUNT> gSlots;
std::array<std::uint64_t, KELVANE_SESSION_COUNT> gAges = [] {
    std::array<std::uint64_t, KELVANE_SESSION_COUNT> ages{};
    ages.fill(kFreeAgeEntry);
    return ages;
}();
std::uint64_t gCreationCounter = 0;
std::string gCopyPath;
std::string gExecutePath;

bool validSlot(int index) {
    return index >= 0 && index < KELVANE_SESSION_COUNT;
}

const char* sourceBaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Characters that could leave the adapter folder or mean something to a
// shell or a path parser are dropped; ".." alone is no name at all.
std::string cleanName(const std::string& value) {
    static const char kRemoved[] = "<>:\"/\\|?*;&$";
    std::string cleaned;
    cleaned.reserve(value.size());
    for (char c : value) {
        if (std::strchr(kRemoved, c) == nullptr)
            cleaned.push_back(c);
    }
    if (cleaned == "..")
        cleaned.clear();
    return cleaned;
}

std::string readAdapterAnswer(const char* answer) {
    if (answer == nullptr)
        return std::string();
    return std::string(answer, strnlen(answer, kShortValueLimit));
}

// Asks the adapter one of its system functions through the map entry.
std::string callSystemFunction(const SessionSlot& slot, const char* name, const char* index) {
    if (slot.callJsonMapMethod == nullptr)
        return std::string();
    const kelvane::UniqueJsonMap map(createJsonMap());
    if (map == nullptr)
        return std::string();
    setJsonMapValue(map.get(), "functionname", name);
    setJsonMapValue(map.get(), "AdapterJsonKeyCheck", "true");
    setJsonMapValue(map.get(), "KelvaneFunctionIndex", index);
    std::string answer;
    try {
        answer = readAdapterAnswer(slot.callJsonMapMethod(map.get(), name));
    } catch (...) {
        logError("Catch adapter exception: ", name);
    }
    return answer;
}

std::string parentFolder(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void replaceReply(kelvane::UniqueJsonMap& reply, int code) {
    reply.reset(createJsonMap());
    if (reply != nullptr)
        setJsonMapResult(reply.get(), code);
}

int firstFreeSlot() {
    for (int index = 0; index < KELVANE_SESSION_COUNT; ++index) {
        if (gSlots[index].sessionId.empty())
            return index;
    }
    return -1;
}

// Adapter locations that tests add to the path table (never a page).
std::vector<AdapterLocation> gTestLocations;

std::optional<AdapterLocation> locationById(const std::string& pathId) {
    for (const PathTableRow& row : kPathTable) {
        if (strcasecmp(pathId.c_str(), row.pathId) == 0)
            return AdapterLocation{row.libDir, row.comName};
    }
    return std::nullopt;
}

// The location whose folder and name match, compared ignoring case; with
// `logSteps` each comparison is logged.
std::optional<AdapterLocation> locationByName(const std::string& libDir, const std::string& comName,
                                              bool logSteps) {
    std::vector<AdapterLocation> table;
    for (const PathTableRow& row : kPathTable)
        table.push_back({row.libDir, row.comName});
    table.insert(table.end(), gTestLocations.begin(), gTestLocations.end());
    for (const AdapterLocation& row : table) {
        const bool matched = strcasecmp(libDir.c_str(), row.libDir.c_str()) == 0 &&
                             strcasecmp(comName.c_str(), row.comName.c_str()) == 0;
        if (logSteps) {
            logWarning("Path table compare: ", matched ? "Success" : "Fail");
            logWarning("Lib: ", row.libDir.c_str());
            logWarning("Component: ", row.comName.c_str());
        }
        if (matched)
            return row;
    }
    return std::nullopt;
}

// The adapter's folder and name, from the path table.
// A PathID that is not in the table counts as none: the LibDir/ComName pair
// must then be a row of the table, so a page can never name another library
// of a program subfolder. The row's spelling is used: on a file system that
// tells case apart, a pair that matched ignoring case must name the same
// file. Nothing when the location is refused.
std::optional<AdapterLocation> findAdapterLocation(const JsonMap* request, bool logSteps) {
    const std::string pathId = readRequestValue(request, "PathID", kLongValueLimit);
    const std::string libDir = cleanName(readRequestValue(request, "LibDir", kShortValueLimit));
    const std::string comName = cleanName(readRequestValue(request, "ComName", kShortValueLimit));
    if (logSteps) {
        logNormal("Adapter folder: ", libDir.c_str());
        logNormal("Adapter name: ", comName.c_str());
    }
    if (!pathId.empty()) {
        if (std::optional<AdapterLocation> location = locationById(pathId)) {
            if (logSteps)
                logNormal("Path id mode: ", "Active");
            return location;
        }
        if (logSteps)
            logWarning("Path id not in the path table: ", "checking the location instead");
    }
    if (logSteps)
        logNormal("Path id check location mode: ", "Active");
    if (libDir.empty() || comName.empty()) {
        if (logSteps)
            logNormal("No path information connection: ", "Reject");
        return std::nullopt;
    }
    std::optional<AdapterLocation> location = locationByName(libDir, comName, logSteps);
    if (!location && logSteps)
        logNormal("Out of path table connection: ", "Reject");
    return location;
}

// How many live sessions `site` holds, and the oldest of them.
int countSiteSessions(const std::string& site, int& oldest) {
    int count = 0;
    oldest = -1;
    for (int index = 0; index < KELVANE_SESSION_COUNT; ++index) {
        if (gSlots[index].sessionId.empty() || gSlots[index].site != site)
            continue;
        ++count;
        if (oldest < 0 || gAges[index] < gAges[oldest])
            oldest = index;
    }
    return count;
}

// The slot to give up when the table is full: the oldest session, unless the
// asking site holds more than half of the slots, in which case its own
// oldest, so that one site opening sessions in a burst cannot evict every
// other site's pages.
int slotToEvict(const std::string& site) {
    int siteOldest = -1;
    if (countSiteSessions(site, siteOldest) > KELVANE_SESSION_COUNT / 2) {
        logWarning("Site holds more than half of the slots, release its oldest: ", site.c_str());
        return siteOldest;
    }
    return findOldestSession();
}

void* openLibrary(const std::string& path, std::string& error) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "unknown";
    }
    return module;
}

// The private copy first, the installed library when the copy
// cannot be made or loaded. Returns the module and the path it came from.
void* loadAdapter(const std::string& installed, const std::string& copy, std::string& loadedPath,
                  std::string& error) {
    void* module = nullptr;
    if (copyFileExclusive(installed, copy)) {
        logNormal("Copy adapter state: ", "Success");
        module = openLibrary(copy, error);
        if (module != nullptr) {
            logNormal("Copied adapter: ", "Active");
            loadedPath = copy;
            return module;
        }
        logWarning("Copied adapter: ", "Inactive");
        logWarning("Copied adapter load error: ", error.c_str());
    } else {
        logWarning("Copy adapter state: ", "Fail");
    }
    module = openLibrary(installed, error);
    if (module != nullptr) {
        logNormal("Origin adapter: ", "Active");
        loadedPath = installed;
    }
    return module;
}

void logPresence(const char* label, const std::string& path) {
    if (isFilePresent(path.c_str()))
        logNormal(label, "Exist");
    else
        logError(label, "Not Exist");
}

// The version checks and the installer version.
bool checkVersions(const JsonMap* request, int slot, kelvane::UniqueJsonMap& reply) {
    SessionSlot& session = gSlots[slot];
    std::string installerName =
        cleanName(readRequestValue(request, "InstallerName", kLongValueLimit));
    std::string minServer = readRequestValue(request, "minServerVersion", kShortValueLimit);
    std::string minLib = readRequestValue(request, "minLibVersion", kShortValueLimit);
    if (minLib.empty())
        minLib = "0.0.0.0";

    // A missing or malformed minimum never passes: only "equal" or "the
    // page asks for less" do.
    int serverOrder = compareVersion(minServer.c_str(), KELVANE_SERVICE_VERSION);
    setJsonMapValue(reply.get(), "ServerVersion", KELVANE_SERVICE_VERSION);
    setJsonMapValue(reply.get(), "LibVersion", session.adapterVersion.c_str());
    logWarning("Mini server version: ", minServer.c_str());
    logWarning("Real server version: ", KELVANE_SERVICE_VERSION);
    if (serverOrder != 0 && serverOrder != -1) {
        logWarning("Verify server version: ", "Fail");
        releaseOnFailure(slot, reply, kelvane::kResultServerVersionTooLow, __FILE__, __LINE__);
        return false;
    }
    logNormal("Verify server version: ", "Pass");

    int libOrder = compareVersion(minLib.c_str(), session.adapterVersion.c_str());
    logWarning("Mini adapter version: ", minLib.c_str());
    logWarning("Real adapter version: ", session.adapterVersion.c_str());
    if (libOrder != 0 && libOrder != -1) {
        logWarning("Verify adapter version: ", "Fail");
        releaseOnFailure(slot, reply, kelvane::kResultAdapterVersionTooLow, __FILE__, __LINE__);
        return false;
    }
    logWarning("Verify adapter version: ", "Pass");

    if (!installerName.empty()) {
        logNormal("InstallerName: ", installerName.c_str());
        // The cleaned name has no folder separator, so the file can only be
        // named inside the data folder; a link out of it is refused below.
        char* fileName = replaceAll((installerName + "Version.txt").c_str(), ".exe", "");
        std::string file = gCopyPath + "/" + (fileName != nullptr ? fileName : "");
        std::free(fileName);
        logNormal("InstallerVersionFile: ", file.c_str());
        char* text = nullptr;
        if (fileLiesInside(file, gCopyPath))
            text = readTextFile(file.c_str());
        else
            logWarning("InstallerVersionFile: ", "Not a file in the data folder");
        if (text != nullptr) {
            session.installerVersion.assign(text, strnlen(text, kShortValueLimit));
            session.hasInstallerVersion = true;
            std::free(text);
            logNormal("InstallerVersion: ", session.installerVersion.c_str());
            setJsonMapValue(reply.get(), "InstallerVersion", session.installerVersion.c_str());
        } else {
            logNormal("InstallerVersion: ", "");
        }
    }
    return true;
}

} // namespace

std::string readRequestValue(const JsonMap* map, const char* key, std::size_t limit) {
    char* value = getJsonMapValue(map, key);
    if (value == nullptr)
        return std::string();
    std::string kept(value, strnlen(value, limit));
    wipeAndFree(value);
    return kept;
}

SessionSlot& sessionSlot(int index) {
    return gSlots[static_cast<std::size_t>(index)];
}

std::uint64_t sessionAge(int index) {
    return validSlot(index) ? gAges[static_cast<std::size_t>(index)] : kFreeAgeEntry;
}

const std::string& sessionCopyPath() {
    return gCopyPath;
}
const std::string& sessionExecutePath() {
    return gExecutePath;
}

void setSessionExecutePath(const std::string& path) {
    gExecutePath = path;
}

std::string sessionFolder(int index) {
    return gCopyPath + "/Tempfile/Session_" + std::to_string(index);
}

int findSessionSlot(const char* idText, const char* origin) {
    for (int index = 0; index < KELVANE_SESSION_COUNT; ++index) {
        const SessionSlot& slot = gSlots[index];
        if (slot.sessionId.empty() || std::strstr(idText, slot.sessionId.c_str()) == nullptr)
            continue;
        if (origin == nullptr || slot.origin == origin)
            return index;
    }
    return -1;
}

int findSlotWithId(const char* id) {
    for (int index = 0; index < KELVANE_SESSION_COUNT; ++index) {
        if (!gSlots[index].sessionId.empty() && gSlots[index].sessionId == id)
            return index;
    }
    return -1;
}

void releaseOnFailure(int slot, kelvane::UniqueJsonMap& reply, int code, const char* sourceFile,
                      int line) {
    releaseSlotAndAge(slot);
    logNormal("reset Kelvane Json at file: ", sourceBaseName(sourceFile));
    logNormalInt("reset Kelvane Json at line: ", line);
    replaceReply(reply, code);
}

void releaseSlotAndAge(int slot) {
    logNormalInt("Release session index: ", slot);
    releaseSession(slot);
    markSessionAgeFree(slot);
}

bool adapterLocationAccepted(const JsonMap* request) {
    return findAdapterLocation(request, false).has_value();
}

void addAdapterLocationForTests(const std::string& libDir, const std::string& comName) {
    gTestLocations.push_back({libDir, comName});
}

int createSession(const JsonMap* request, const char* sessionId, const char* origin,
                  bool consentGiven, kelvane::UniqueJsonMap& reply) {
    const std::optional<AdapterLocation> location = findAdapterLocation(request, true);
    if (!location) {
        replaceReply(reply, kelvane::kResultAdapterLocationRejected);
        return -1;
    }
    const std::string& libDir = location->libDir;
    const std::string& comName = location->comName;
    // Decided before a slot is taken: a refused origin evicts no session.
    if (!originMayOpenSession(origin, consentGiven)) {
        // The page learns whether the user said no or could not be asked.
        replaceReply(reply, originRefusalResult(origin));
        return -1;
    }
    const std::string site = siteOfOrigin(origin);

    int slot = firstFreeSlot();
    if (slot < 0) {
        logWarning("Kelvane slot is full, release the oldest one", "");
        slot = slotToEvict(site);
        if (slot < 0) {
            logWarning("Get the oldest SessionIndex fail", "");
            return -1;
        }
        releaseSlotAndAge(slot);
    }

    SessionSlot& session = gSlots[slot];
    gAges[slot] = gCreationCounter++;
    logNormalInt("Session index: ", slot);
    session.sessionId = sessionId;
    session.origin = origin;
    session.site = site;
    session.initTime = static_cast<std::int64_t>(std::time(nullptr));
    logNormal("Init time: ", std::to_string(static_cast<std::uint32_t>(session.initTime)).c_str());

    std::string installed = gExecutePath + "/" + libDir + "/" + comName + kLibrarySuffix;
    std::string copy = sessionFolder(slot) + "/" + comName + kLibrarySuffix;
    logNormal("Original adapter: ", installed.c_str());
    logNormal("Copy adapter: ", copy.c_str());

    std::string loadedPath;
    std::string loadError;
    void* module = loadAdapter(installed, copy, loadedPath, loadError);
    if (module == nullptr) {
        logWarning("Origin adapter: ", "Inactive");
        if (isLogEnabled()) {
            logPresence("Origin adpater: ", installed);
            logPresence("Copied adpater: ", copy);
        }
        logError("Adapter load error reason: ", loadError.c_str());
        releaseOnFailure(slot, reply, kelvane::kResultAdapterNotLoaded, __FILE__, __LINE__);
        return -1;
    }

    session.libraryPath = loadedPath;
    session.module = module;
    session.adapterName = comName;
    session.callMethod = reinterpret_cast<CallMethodEntry>(dlsym(module, "callMethod"));
    session.callJsonMapMethod =
        reinterpret_cast<CallJsonMapMethodEntry>(dlsym(module, "callJsonMapMethod"));
    if (isLogEnabled()) {
        logNormal("Json string callMethod: ", session.callMethod ? "Active" : "Inactive");
        logNormal("Json map callMethod: ", session.callJsonMapMethod ? "Active" : "Inactive");
    }
    if (session.callJsonMapMethod != nullptr) {
        logNormal("Json map init: ", "Active");
    } else if (session.callMethod != nullptr) {
        logNormal("Json string init: ", "Active");
    } else {
        logWarning("All callMethod load fail", "");
        releaseOnFailure(slot, reply, kelvane::kResultAdapterNoEntryPoint, __FILE__, __LINE__);
        return -1;
    }

    std::string version = callSystemFunction(session, "Kelvane_GetVersion", "-1");
    if (version.empty()) {
        logWarning("Init adapter: ", "Fail");
        releaseSlotAndAge(slot);
        return -1;
    }
    session.adapterVersion = version;
    int leading = parseDecimal(version.c_str(), false);
    if (!lastConversionFailed() && leading >= kelvane::kResultAdapterErrorFirst &&
        leading <= kelvane::kResultAdapterErrorLast) {
        logWarningInt("Parse component version error: ", leading);
        releaseOnFailure(slot, reply, leading, __FILE__, __LINE__);
        return -1;
    }
    logNormal("Extract component version: ", "Success");

    if (!checkVersions(request, slot, reply))
        return -1;
    return slot;
}

} // namespace kelvane_session

using namespace kelvane_session;

void initSessionTable() {
    setLog("KelvaneSession");
    // Nothing is live at start; a second preparation (tests) must not leave
    // loaded copies behind.
    releaseAllSessions();
    for (SessionSlot& slot : gSlots)
        slot = SessionSlot{};
    // A fresh value key at every start: values of an earlier run are gone.
    initValueStore();

    gCopyPath = getCopyPath();
    if (!gCopyPath.empty() && !qo::platform::makePrivateFolder(gCopyPath))
        logWarning("Create copy path: ", "Fail");
    gExecutePath = getProgramFolder();

    if (gCopyPath.empty() ||
        !writeMarkerFile(gCopyPath + "/" + kVersionMarkerName, kVersionMarkerText))
        logWarning("Write Kelvane version: ", "Fail");

    // Session folders and adapter copies of an earlier run go first; the
    // copies are made with "fail if it exists", so a leftover would pin its
    // slot to the installed library.
    if (gCopyPath.empty() || !resetSessionFolders(gCopyPath, KELVANE_SESSION_COUNT))
        logWarning("Prepare session folders: ", "Fail");

    gAges.fill(kFreeAgeEntry);
    gCreationCounter = 0;
}

void releaseSession(int index) {
    if (!validSlot(index))
        return;
    SessionSlot& slot = gSlots[index];
    if (slot.sessionId.empty())
        return;

    slot.browserMode = 0;
    // The id is what lets a page drive the session: it never reaches a log.
    logNormal("Release Session id: ", kMaskedSessionId);
    logNormal("Release AdapterName: ", slot.adapterName.c_str());
    logNormal("Release Adapter Version: ", slot.adapterVersion.c_str());
    logNormal("Release Installer Version: ", slot.installerVersion.c_str());

    callSystemFunction(slot, "Kelvane_Release", "-3");

    slot.callMethod = nullptr;
    slot.callJsonMapMethod = nullptr;
    slot.initTime = 0;
    bool unloaded = false;
    if (slot.module != nullptr) {
        unloaded = dlclose(slot.module) == 0;
        if (!unloaded) {
            const char* reason = dlerror();
            logWarning("Free library error code: ", reason != nullptr ? reason : "unknown");
        }
    } else {
        logWarning("FreeLibrary: ", "NULL");
    }
    slot.module = nullptr;
    if (isLogEnabled()) {
        if (unloaded)
            logNormal("Release adapter state: ", "Success");
        else
            logWarning("Release adapter state: ", "Fail");
    }

    // Only the session's own copy is deleted; a session that runs on the
    // installed library leaves it in place.
    if (!slot.libraryPath.empty() && parentFolder(slot.libraryPath) == sessionFolder(index)) {
        bool deleted = unlink(slot.libraryPath.c_str()) == 0;
        if (isLogEnabled()) {
            if (deleted)
                logNormal("Delete adapter state: ", "Success");
            else
                logWarning("Delete adapter state: ", "Fail");
        }
    }
    slot = SessionSlot{};
}

int findOldestSession() {
    int oldest = -1;
    for (int index = 0; index < KELVANE_SESSION_COUNT; ++index) {
        if (gAges[index] == kFreeAgeEntry)
            continue;
        if (oldest < 0 || gAges[index] < gAges[oldest])
            oldest = index;
    }
    return oldest;
}

void markSessionAgeFree(int index) {
    if (validSlot(index))
        gAges[index] = kFreeAgeEntry;
}

void releaseAllSessions() {
    // Oldest first, in the order the pages created them.
    for (int slot = findOldestSession(); slot >= 0; slot = findOldestSession())
        kelvane_session::releaseSlotAndAge(slot);
    // Every live slot has an age entry; this only makes sure.
    for (int index = 0; index < KELVANE_SESSION_COUNT; ++index) {
        if (!gSlots[index].sessionId.empty())
            kelvane_session::releaseSlotAndAge(index);
    }
}
