// The dispatcher: session lookup, the functions the service answers itself,
// and forwarding to the session's adapter copy.
#include "kelvane_session/dispatch.h"
#include "platform/window_raising.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <utility>

#include "kelvane/log.h"
#include "kelvane/secret_keys.h"
#include "kelvane/tools.h"
#include "origin_consent.h"
#include "session_table.h"
#include "value_store.h"

using namespace kelvane_session;

namespace {

// Length limits handed to readRequestValue for the session id and the function name.
constexpr std::size_t kSessionIdLimit = 63;
constexpr std::size_t kFunctionNameLimit = 511;

// Function names compare without regard to case, so "kelvaneclose" counts as KelvaneClose.
bool nameIs(const std::string& name, const char* expected) {
    return strcasecmp(name.c_str(), expected) == 0;
}

// Used both for live sessions and for unknown ids, so a release never opens a session.
bool isReleaseFunction(const std::string& name) {
    return nameIs(name, "KelvaneClose") || nameIs(name, "KelvaneForceRelease") ||
           nameIs(name, "KelvaneRelease");
}

bool isEchoFunction(const std::string& name) {
    return nameIs(name, "KelvaneEcho") || nameIs(name, "Echo");
}

// A fresh id that no slot holds, whatever its origin: ids stay unique so
// that a page's id never names two sessions of its own.
std::string generateSessionId() {
    // Draws until an id held by no slot comes up. A null from makeRandomId ends the loop with an
    // empty string, which dispatchRequest answers with the bare reply. Each rejected id is freed
    // before the next draw.
    for (;;) {
        char* id = makeRandomId();
        if (id == nullptr)
            return std::string();
        // A non-negative result is the index of the slot already holding the id.
        int clash = findSlotWithId(id);
        if (clash < 0) {
            std::string result(id);
            std::free(id);
            return result;
        }
        std::free(id);
        logNormalInt("Session id collision index: ", clash);
    }
}

// Logs the adapter's answer. For a request with hide_result, or a function whose result counts as
// secret, each character becomes '*' and the length stays visible: "1234" logs as "****". An
// answer with a newline starts on its own log line.
void logComponentResult(const JsonMap* request, const std::string& functionName,
                        const char* answer) {
    if (!isLogEnabled())
        return;
    std::string shown = answer != nullptr ? answer : "";
    if (getJsonMapBool(request, "hide_result") || kelvane::isSecretResultFunction(functionName))
        shown.assign(shown.size(), '*');
    if (shown.find('\n') != std::string::npos)
        logNormal(" Component result:", ("\n" + shown).c_str());
    else
        logNormal(" Component result: ", shown.c_str());
}

kelvane::UniqueJsonMap forwardCall(int slot, const JsonMap* request,
                                   const std::string& functionName, kelvane::UniqueJsonMap reply) {
    SessionSlot& session = sessionSlot(slot);
    bool raising = false;
    // topuidetect is checked first, so a request with both flags raises windows of this process
    // only. The second argument of startWindowRaising chooses this process or all of the system's
    // windows.
    if (getJsonMapBool(request, "topuidetect")) {
        logNormal("Set top component UI: ", "Enable");
        qo::platform::startWindowRaising(getpid(), false);
        raising = true;
    } else if (getJsonMapBool(request, "topuialldetect")) {
        logNormal("Set top all system UI: ", "Enable");
        qo::platform::startWindowRaising(getpid(), true);
        raising = true;
    }

    // Raising is stopped on this path as on the normal one. Without either entry point the slot is
    // released with kResultAdapterNoEntryPoint.
    if (session.callJsonMapMethod == nullptr && session.callMethod == nullptr) {
        if (raising)
            qo::platform::stopWindowRaising();
        releaseOnFailure(slot, reply, kelvane::kResultAdapterNoEntryPoint, __FILE__, __LINE__);
        return reply;
    }

    const char* answer = nullptr;
    std::string failure;
    // The map-taking entry point is preferred. The text entry point gets the request's raw text,
    // or "" when it has none.
    try {
        if (session.callJsonMapMethod != nullptr)
            answer = session.callJsonMapMethod(request, functionName.c_str());
        else
            answer = session.callMethod(request->rawText != nullptr ? request->rawText : "");
    } catch (...) {
        // Any exception becomes the adapter-call-failed code as the answer. failure is declared
        // outside the try so that answer still points at live text after the catch.
        logError("Catch adapter exception: ", functionName.c_str());
        failure = std::to_string(kelvane::kResultAdapterCallFailed);
        answer = failure.c_str();
    }
    if (raising)
        qo::platform::stopWindowRaising();

    logComponentResult(request, functionName, answer);
    // The adapter keeps its answer only until its next call: copy it now.
    if (answer != nullptr)
        setJsonMapValue(reply.get(), "result", answer);
    return reply;
}

// The value store's answers hold "result" only: what was built so far goes.
void resetReply(kelvane::UniqueJsonMap& reply, const char* sourceFile, int line) {
    // Only the file name after the last slash is logged.
    const char* slash = std::strrchr(sourceFile, '/');
    logNormal("reset Kelvane Json at file: ", slash != nullptr ? slash + 1 : sourceFile);
    logNormalInt("reset Kelvane Json at line: ", line);
    // createJsonMap may fail, which is why callers test reply for null after this.
    reply.reset(createJsonMap());
}

// Narrows the request's long to int32 by clamping: 3000000000 becomes 2147483647, and -3000000000
// becomes INT32_MIN.
std::int32_t timeoutMinutes(long value) {
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Parameters absent from the request reach setValue as null. The copies are wiped and freed before
// the reply is rebuilt with setValue's code alone.
kelvane::UniqueJsonMap answerSetValue(const JsonMap* request, kelvane::UniqueJsonMap reply) {
    char* channel = getJsonMapValue(request, "channel");
    char* domainList = getJsonMapValue(request, "domain_list");
    const std::int32_t timeout = timeoutMinutes(getJsonMapInt(request, "timeout"));
    char* value = getJsonMapValue(request, "value");
    const int code = kelvane_session::setValue(channel, domainList, timeout, value);
    wipeAndFree(value);
    wipeAndFree(domainList);
    wipeAndFree(channel);
    resetReply(reply, __FILE__, __LINE__);
    if (reply != nullptr)
        setJsonMapResult(reply.get(), code);
    return reply;
}

// The value goes into the reply only, which is never logged.
kelvane::UniqueJsonMap answerGetValue(const JsonMap* request, const char* origin,
                                      kelvane::UniqueJsonMap reply) {
    char* channel = getJsonMapValue(request, "channel");
    resetReply(reply, __FILE__, __LINE__);
    // A missing channel answers kResultMissingParameter without consulting the store. A channel
    // with no value answers kResultNoInformation.
    if (channel == nullptr) {
        if (reply != nullptr)
            setJsonMapResult(reply.get(), kelvane::kResultMissingParameter);
        return reply;
    }
    char* value = kelvane_session::getValue(channel, origin);
    wipeAndFree(channel);
    if (reply != nullptr) {
        if (value != nullptr)
            setJsonMapValue(reply.get(), "result", value);
        else
            setJsonMapResult(reply.get(), kelvane::kResultNoInformation);
    }
    wipeAndFree(value);
    return reply;
}

kelvane::UniqueJsonMap answerLiveSession(int slot, const JsonMap* request, const char* origin,
                                         const std::string& functionName,
                                         kelvane::UniqueJsonMap reply) {
    SessionSlot& session = sessionSlot(slot);
    // In browser mode, which an opening Echo with KelvaneMode 1 sets, Close and Release keep the
    // session. Only KelvaneForceRelease ends it then.
    if (nameIs(functionName, "KelvaneClose") || nameIs(functionName, "KelvaneRelease")) {
        if (session.browserMode == 0)
            releaseSlotAndAge(slot);
        else
            logNormal("[Browser mode] Skip release process", "");
        return reply;
    }
    if (nameIs(functionName, "KelvaneForceRelease")) {
        logNormal("Force release: ", "Active");
        releaseSlotAndAge(slot);
        return reply;
    }
    // Echo on a live session answers the versions. InstallerVersion appears only when the slot has
    // one.
    if (isEchoFunction(functionName)) {
        logNormal("Browser mode: ", "Active");
        setJsonMapValue(reply.get(), "ServerVersion", KELVANE_SERVICE_VERSION);
        setJsonMapValue(reply.get(), "LibVersion", session.adapterVersion.c_str());
        if (session.hasInstallerVersion)
            setJsonMapValue(reply.get(), "InstallerVersion", session.installerVersion.c_str());
        setJsonMapResult(reply.get(), kelvane::kStatusOk);
        return reply;
    }
    if (nameIs(functionName, "setKelvaneValue"))
        return answerSetValue(request, std::move(reply));
    if (nameIs(functionName, "getKelvaneValue"))
        return answerGetValue(request, origin, std::move(reply));
    return forwardCall(slot, request, functionName, std::move(reply));
}

// True when the request would open a new session: it names no live session
// of its origin, is not a release, and names an adapter the service serves.
// Needs the request lock.
bool requestOpensSession(const JsonMap* request, const char* origin) {
    // The lookup is scoped to the origin: an id that belongs to another origin's session still
    // counts as opening a new one.
    const std::string sessionId = readRequestValue(request, "SessionId", kSessionIdLimit);
    if (!sessionId.empty() && findSessionSlot(sessionId.c_str(), origin) >= 0)
        return false;
    if (isReleaseFunction(readRequestValue(request, "FunctionName", kFunctionNameLimit)))
        return false;
    return adapterLocationAccepted(request);
}

} // namespace

// A null origin is never refused. The allow-list check runs only when the in-memory refusal holds,
// so an origin that is refused and also listed is not refused.
bool originIsRefused(const char* origin) {
    // Asked for every request as its headers arrive: the in-memory refusals
    // first, the allow-lists (files) only for a refused site.
    return origin != nullptr && siteRefusedNow(origin) &&
           originStanding(origin) == OriginStanding::Refused;
}

// Only a site the user denied gets kResultOriginRefused, as does a null origin. A refusal without
// that denial, such as a timed-out or unshown dialog, gets kResultOriginNotAsked.
int originRefusalResult(const char* origin) {
    return origin != nullptr && !siteDeniedByUser(origin) ? kelvane::kResultOriginNotAsked
                                                          : kelvane::kResultOriginRefused;
}

bool requestNeedsOriginConsent(const JsonMap* request, const char* origin) {
    // No question for a null request or origin; dispatchRequest answers both with null anyway.
    if (request == nullptr || origin == nullptr)
        return false;
    // The session table first: most requests name a live session, and then
    // no allow-list need be read.
    return requestOpensSession(request, origin) &&
           originStanding(origin) == OriginStanding::Unknown;
}

// A null origin gets a ticket that does not allow.
OriginConsentTicket askOriginConsentFor(const char* origin) {
    OriginConsentTicket ticket;
    if (origin != nullptr)
        ticket.allowed = askOriginConsent(origin);
    return ticket;
}

JsonMap* dispatchRequest(const JsonMap* request, const char* origin, OriginConsentTicket consent) {
    // A null request or origin gives null, so the connection closes without a reply.
    kelvane_return_val_if_null(request, "JsonMap", nullptr);
    kelvane_return_val_if_null(origin, "Origin", nullptr);
    kelvane::UniqueJsonMap reply(createJsonMap());
    if (reply == nullptr)
        return nullptr;
    displayJsonMap(request);

    std::string sessionId = readRequestValue(request, "SessionId", kSessionIdLimit);
    int slot = -1;
    // No id means a new session. The fresh id goes back under "SessionID", with a capital D unlike
    // the request's "SessionId".
    if (sessionId.empty()) {
        logNormal("Generate new session id", "");
        sessionId = generateSessionId();
        if (sessionId.empty())
            return reply.release();
        setJsonMapValue(reply.get(), "SessionID", sessionId.c_str());
    } else {
        // An id held by another origin's session is only warned about and then handled as if no
        // session matched.
        slot = findSessionSlot(sessionId.c_str(), origin);
        if (slot < 0 && findSessionSlot(sessionId.c_str(), nullptr) >= 0)
            logWarning("Session of another origin: ", "Not selected");
    }
    // The id is what lets a page drive the session: it never reaches a log.
    logNormal("Session id: ", sessionId.empty() ? "" : "********");
    std::string functionName = readRequestValue(request, "FunctionName", kFunctionNameLimit);

    if (slot >= 0) {
        logNormal("Find the loaded adapter", "");
        return answerLiveSession(slot, request, origin, functionName, std::move(reply)).release();
    }
    // A release that matches no session of this origin answers the empty map.
    if (isReleaseFunction(functionName)) {
        logNormal("No specific adapter to release", "");
        return reply.release();
    }
    // A negative slot means createSession failed or refused. The reply then carries whatever
    // createSession put into it.
    slot = createSession(request, sessionId.c_str(), origin, consent.allowed, reply);
    if (slot < 0)
        return reply.release();
    // An Echo that opens a session answers kStatusOk itself, without calling the adapter, and
    // fixes the slot's browser mode from KelvaneMode.
    if (isEchoFunction(functionName)) {
        sessionSlot(slot).browserMode = getJsonMapInt(request, "KelvaneMode") == 1 ? 1 : 0;
        setJsonMapResult(reply.get(), kelvane::kStatusOk);
        return reply.release();
    }
    // Any other opening request is forwarded at once, so the reply holds both the new SessionID
    // and the adapter's result.
    return forwardCall(slot, request, functionName, std::move(reply)).release();
}
