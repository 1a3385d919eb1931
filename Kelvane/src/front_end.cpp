#include "front_end.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gnutls/gnutls.h>
#include <list>
#include <memory>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "connection_guard.h"
#include "kelvane/json_map.h"
#include "kelvane/log.h"
#include "kelvane/plain_origin.h"
#include "kelvane/qolog.h"
#include "kelvane/secret.h"
#include "kelvane/status_codes.h"
#include "kelvane/tools.h"
#include "kelvane_dialog/launcher.h"
#include "kelvane_session/dispatch.h"
#include "platform/process.h"
#include "platform/secure_wipe.h"
#include "platform/socket_owner.h"
#include "request_decoding.h"

namespace kelvane {

namespace {

constexpr char kServiceName[] = "MZTKelvane";
constexpr size_t kFormBufferSize = 8192;
constexpr size_t kHostCopyLimit = 63;

// A page never needs more than this in one request; beyond it the connection
// is closed instead of letting one request take the machine's memory.
constexpr size_t kMaxParameterBytes = 64u * 1024 * 1024;

// The library's own idle limit, behind the guard's shorter one. The guard
// never closes a connection whose request is being answered.
constexpr unsigned kLibraryIdleSeconds = 60;

// Requests answered at one time. Each connection has a thread of its own,
// which reads the request, waits for the request lock (or for a consent
// dialog) and writes the reply: a dialog holds up only the connection that
// asked for it, and a request needs no hand-off between threads.
constexpr int kMaxRequestsInProgress = 64;

// Requests are answered one at a time across all listeners: the session layer
// and the component beneath it keep process-wide state. Only the question to
// the user about a new origin is asked outside it.
std::mutex gRequestMutex;

// Where a listener listens: the accept check looks the peer's socket up by
// both ends of the connection.
struct ListenerContext {
    sockaddr_storage local{};
    socklen_t localLength = 0;
    bool ipv6 = false;
    MHD_Daemon* daemon = nullptr;
};

// The origin of a request as its headers state it, read when the headers are
// complete.
struct OriginReading {
    std::optional<std::string> origin; // normalised; nothing: none usable
    bool refused = false;              // its site may not open sessions now
};

std::atomic<int> gRequestsInProgress{0};
// Set once the listeners stop: requests not yet dispatched are closed
// without a reply.
std::atomic<bool> gStopping{false};

enum class RecordKind { FormPost = 1, Other = 2 };

// One per HTTP request. The "Parameter" field is gathered here, per
// connection, so that a slow upload never holds up another page's request.
struct ConnectionRecord {
    MHD_Connection* connection = nullptr;
    RecordKind kind = RecordKind::Other;
    MHD_PostProcessor* formDecoder = nullptr;
    SecretBuffer parameterText;
    // What the parameter buffer may take in memory as it grows by doubling,
    // reserved from the gateway's budget of buffered request bytes.
    size_t reservedBytes = 0;
    // Set when the body was too large or malformed: the request is closed
    // without a reply.
    bool bodyUnusable = false;
    OriginReading origin;
    // The origin may not open a session (or is unusable): the body is
    // counted, never kept, and the request answered with `refusalCode`.
    bool discardBody = false;
    size_t discardedBytes = 0;
    int refusalCode = 0;

    ~ConnectionRecord() { releaseRequestBytes(connection, reservedBytes); }
};

enum class ReplyMode { Answer, Preflight };

const char* lookupHeader(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

bool isNullOrEmpty(const char* value) {
    return value == nullptr || value[0] == '\0' || strcmp(value, "null") == 0;
}

// The page's origin from the request headers alone, never from a query
// argument, a cookie or a trailer that a page of another origin could set.
// Only normalised values are logged: a raw header could carry line breaks or
// direction overrides into the log.
OriginReading readOrigin(MHD_Connection* connection) {
    OriginReading reading;
    const char* originValue = lookupHeader(connection, "Origin");
    if (!isNullOrEmpty(originValue)) {
        reading.origin = normalisePlainOrigin(originValue);
        if (reading.origin)
            logNormal("Origin: ", reading.origin->c_str());
        else
            logWarning("Origin: ", "not a plain scheme://host[:port] origin, refused");
    } else {
        logWarning("Empty origin: ", originValue != nullptr ? originValue : "");
        logWarning("Extract origin from referer: ", "Start");
        const char* refererValue = lookupHeader(connection, "Referer");
        if (isNullOrEmpty(refererValue)) {
            logWarning("Empty Referer: ", refererValue != nullptr ? refererValue : "");
        } else {
            reading.origin = originOfReferer(refererValue);
            if (!reading.origin)
                logWarning("UrlList error: ", "");
        }
        if (reading.origin)
            logNormal("New Origin: ", reading.origin->c_str());
        else
            logWarning("Extract origin from referer: ", "Fail");
    }
    if (reading.origin)
        reading.refused = originIsRefused(reading.origin->c_str());
    return reading;
}

MHD_Result onFormField(void* context, MHD_ValueKind, const char* key, const char*, const char*,
                       const char*, const char* data, uint64_t, size_t size) {
    auto* record = static_cast<ConnectionRecord*>(context);
    if (record->bodyUnusable || !key || strcmp(key, "Parameter") != 0 || size == 0)
        return MHD_YES;
    const size_t needed = record->parameterText.size() + size;
    if (needed > kMaxParameterBytes) {
        record->bodyUnusable = true;
        record->parameterText.wipe();
        return MHD_YES;
    }
    if (needed > record->reservedBytes) {
        // The buffer grows by doubling; reserve what it will hold.
        const size_t grown = std::max(record->reservedBytes * 2, needed);
        if (!reserveRequestBytes(record->connection, grown - record->reservedBytes, grown)) {
            logWarning("Parameter: ", "the gateway holds too many request bytes, closed");
            record->bodyUnusable = true;
            record->parameterText.wipe();
            return MHD_YES;
        }
        record->reservedBytes = grown;
    }
    record->parameterText.append(data, size);
    return MHD_YES;
}

// Builds and queues the reply; in answer mode, of `replyMap`.
MHD_Result sendReply(MHD_Connection* connection, ReplyMode mode, UniqueJsonMap replyMap,
                     const std::string& origin) {
    MHD_Response* response = nullptr;
    if (mode == ReplyMode::Answer) {
        if (!replyMap)
            return MHD_NO;
        char* text = jsonMapToString(replyMap.get());
        replyMap.reset();
        if (!text) {
            KELVANE_REPORT_MEMORY();
            return MHD_NO;
        }
        size_t length = strlen(text);
        response = MHD_create_response_from_buffer(length, text, MHD_RESPMEM_MUST_COPY);
        qo::platform::wipeSecret(text, length);
        free(text);
    } else {
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    }
    if (!response) {
        KELVANE_REPORT_MEMORY();
        return MHD_NO;
    }

    if (origin.rfind("http", 0) == 0)
        MHD_add_response_header(response, "Access-Control-Allow-Origin", origin.c_str());
    const char* connectionHeader = lookupHeader(connection, "Connection");
    if (connectionHeader && strcasecmp(connectionHeader, "keep-alive") == 0)
        MHD_add_response_header(response, "Keep-Alive", "timeout=15, max=100");

    unsigned status = MHD_HTTP_OK;
    if (mode == ReplyMode::Preflight) {
        MHD_add_response_header(response, "Access-Control-Allow-Methods", "POST");
        MHD_add_response_header(response, "Access-Control-Allow-Private-Network", "true");
        MHD_add_response_header(response, "Access-Control-Max-Age", "30");
        status = MHD_HTTP_NO_CONTENT;
    } else {
        MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
    }
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    if (queued == MHD_YES)
        connectionAwaitingRequest(connection);
    return queued;
}

UniqueJsonMap resultMap(int code) {
    UniqueJsonMap map(createJsonMap());
    if (map)
        setJsonMapResult(map.get(), code);
    return map;
}

// Checks the TLS version. Returns false when the connection must be closed;
// sets `replyMap` when the information is missing.
bool checkTlsVersion(bool known, int protocol, UniqueJsonMap& replyMap) {
    if (!known) {
        logWarning("Get connection information error", "");
        replyMap = resultMap(kResultNoInformation);
        return true;
    }
    struct ProtocolVersion {
        int protocol;
        const char* name;
        bool accepted;
    };
    static constexpr ProtocolVersion kVersions[] = {
        {GNUTLS_TLS1_0, "TLS 1.0", false},  {GNUTLS_TLS1_1, "TLS 1.1", false},
        {GNUTLS_TLS1_2, "TLS 1.2", true},   {GNUTLS_TLS1_3, "TLS 1.3", true},
        {GNUTLS_DTLS0_9, "DTLS 0.9", true}, {GNUTLS_DTLS1_0, "DTLS 1.0", true},
        {GNUTLS_DTLS1_2, "DTLS 1.2", true},
    };
    for (const ProtocolVersion& version : kVersions) {
        if (version.protocol != protocol)
            continue;
        if (version.accepted)
            logNormal("TLS version: ", version.name);
        else
            logWarning("Insecure connection: ", version.name);
        return version.accepted;
    }
    logWarning("Insecure connection: ", "Unknow connection protocol");
    logWarningInt("", protocol);
    return false;
}

// The checks every request passes before its body means anything. Returns
// false when the request is answered by `replyMap` (null: closed) already.
bool passesConnectionChecks(bool tlsKnown, int tlsProtocol, const std::string& host,
                            UniqueJsonMap& replyMap) {
    logNormal("Release Mode", "");
    replyMap.reset();
    if (!checkTlsVersion(tlsKnown, tlsProtocol, replyMap))
        return false;
    if (replyMap)
        return false;
    logNormal("Host: ", host.c_str());
    if (!isLocalHostHeader(host)) {
        logWarning("This connection is NOT from localhost", "");
        replyMap = resultMap(kResultNotLocalHost);
        return false;
    }
    return true;
}

// Answers one complete form POST on its connection's thread. Returns the
// reply map; null closes the connection without a reply.
UniqueJsonMap answerRequest(bool tlsKnown, int tlsProtocol, const std::string& host,
                            const OriginReading& reading, SecretBuffer& parameterText) {
    std::unique_lock<std::mutex> serialise(gRequestMutex);
    if (gStopping.load())
        return nullptr;
    UniqueJsonMap replyMap;
    if (!passesConnectionChecks(tlsKnown, tlsProtocol, host, replyMap))
        return replyMap;

    UniqueJsonMap requestMap = decodeParameterText(parameterText.str());
    parameterText.wipe();
    if (!requestMap)
        return nullptr;
    if (!reading.origin)
        return resultMap(kResultOriginUnknown);
    const std::string& origin = *reading.origin;

    OriginConsentTicket consent;
    if (requestNeedsOriginConsent(requestMap.get(), origin.c_str())) {
        // Pages already allowed are answered while the user thinks.
        serialise.unlock();
        consent = askOriginConsentFor(origin.c_str());
        serialise.lock();
        if (gStopping.load())
            return nullptr;
    }
    return UniqueJsonMap(dispatchRequest(requestMap.get(), origin.c_str(), consent));
}

MHD_Result startFormPost(MHD_Connection* connection, ConnectionRecord* record) {
    if (!isAcceptedFormContentType(lookupHeader(connection, "Content-Type")))
        return MHD_NO;
    record->kind = RecordKind::FormPost;
    record->origin = readOrigin(connection);
    if (!record->origin.origin || record->origin.refused) {
        // Nothing of this request will be used: its body is only counted.
        record->discardBody = true;
        record->refusalCode = record->origin.origin
                                  ? originRefusalResult(record->origin.origin->c_str())
                                  : kResultOriginUnknown;
        return MHD_YES;
    }
    record->formDecoder =
        MHD_create_post_processor(connection, kFormBufferSize, onFormField, record);
    if (!record->formDecoder)
        return MHD_NO;
    return MHD_YES;
}

std::string hostOf(MHD_Connection* connection) {
    const char* hostValue = lookupHeader(connection, "Host");
    return hostValue ? std::string(hostValue, strnlen(hostValue, kHostCopyLimit)) : "";
}

void readTls(MHD_Connection* connection, bool& known, int& protocol) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
    known = info != nullptr;
    protocol = info != nullptr ? info->protocol : 0;
}

// A request whose origin may not open a session, answered on the polling
// thread: it needs no lock and leaves nothing behind.
MHD_Result answerDiscardedPost(MHD_Connection* connection, ConnectionRecord& record) {
    bool tlsKnown;
    int tlsProtocol;
    readTls(connection, tlsKnown, tlsProtocol);
    UniqueJsonMap replyMap;
    if (passesConnectionChecks(tlsKnown, tlsProtocol, hostOf(connection), replyMap)) {
        logWarningInt("Request body discarded, bytes: ",
                      static_cast<int>(std::min<size_t>(record.discardedBytes, INT32_MAX)));
        replyMap = resultMap(record.refusalCode);
    }
    const std::string origin =
        record.origin.origin && !record.origin.refused ? *record.origin.origin : std::string();
    MHD_Result result = sendReply(connection, ReplyMode::Answer, std::move(replyMap), origin);
    logSeparatorLine();
    return result;
}

// End of a form POST's body: the request is answered here, on the
// connection's own thread.
MHD_Result finishFormPost(MHD_Connection* connection, ConnectionRecord& record) {
    if (record.discardBody)
        return answerDiscardedPost(connection, record);
    if (record.bodyUnusable) {
        logWarning("Parameter: ", "body too large or malformed, connection closed");
        return MHD_NO;
    }
    if (gRequestsInProgress.fetch_add(1) >= kMaxRequestsInProgress) {
        gRequestsInProgress.fetch_sub(1);
        logWarning("Too many requests in progress: ", "connection closed");
        return MHD_NO;
    }
    bool tlsKnown;
    int tlsProtocol;
    readTls(connection, tlsKnown, tlsProtocol);
    connectionAnswering(connection);
    UniqueJsonMap reply = answerRequest(tlsKnown, tlsProtocol, hostOf(connection), record.origin,
                                        record.parameterText);
    logSeparatorLine();
    MHD_Result result = MHD_NO;
    if (reply) {
        const std::string& origin = record.origin.origin ? *record.origin.origin : std::string();
        result = sendReply(connection, ReplyMode::Answer, std::move(reply), origin);
    }
    gRequestsInProgress.fetch_sub(1);
    return result;
}

MHD_Result finishOtherMethod(MHD_Connection* connection, const char* method) {
    if (strcmp(method, "OPTIONS") == 0) {
        const char* requestMethod = lookupHeader(connection, "Access-Control-Request-Method");
        const char* privateNetwork =
            lookupHeader(connection, "Access-Control-Request-Private-Network");
        if (requestMethod && strcmp(requestMethod, "POST") == 0 && privateNetwork &&
            strcmp(privateNetwork, "true") == 0) {
            // Only an origin in its plain form is echoed.
            const char* originValue = lookupHeader(connection, "Origin");
            std::optional<std::string> origin =
                originValue ? normalisePlainOrigin(originValue) : std::nullopt;
            return sendReply(connection, ReplyMode::Preflight, nullptr, origin.value_or(""));
        }
    }
    logError("Request method error: ", method);
    return MHD_NO;
}

MHD_Result onRequest(void*, MHD_Connection* connection, const char*, const char* method,
                     const char*, const char* uploadData, size_t* uploadDataSize,
                     void** requestSlot) {
    auto* record = static_cast<ConnectionRecord*>(*requestSlot);
    if (!record) {
        record = new (std::nothrow) ConnectionRecord;
        if (!record) {
            KELVANE_REPORT_MEMORY();
            return MHD_NO;
        }
        record->connection = connection;
        if (strcmp(method, "POST") == 0 && startFormPost(connection, record) != MHD_YES) {
            delete record;
            return MHD_NO;
        }
        *requestSlot = record;
        return MHD_YES;
    }

    if (*uploadDataSize != 0) {
        if (record->kind == RecordKind::FormPost) {
            if (record->discardBody)
                record->discardedBytes += *uploadDataSize;
            else if (MHD_post_process(record->formDecoder, uploadData, *uploadDataSize) !=
                     MHD_YES) {
                record->bodyUnusable = true;
                record->parameterText.wipe();
            }
        }
        *uploadDataSize = 0;
        if (record->bodyUnusable) {
            // No reply will come: stop reading now rather than at the end.
            logWarning("Parameter: ", "body too large or malformed, connection closed");
            return MHD_NO;
        }
        return MHD_YES;
    }

    if (record->kind == RecordKind::FormPost)
        return finishFormPost(connection, *record);
    return finishOtherMethod(connection, method);
}

void onRequestCompleted(void*, MHD_Connection*, void** requestSlot, MHD_RequestTerminationCode) {
    auto* record = static_cast<ConnectionRecord*>(*requestSlot);
    if (!record)
        return;
    if (record->formDecoder)
        MHD_destroy_post_processor(record->formDecoder);
    delete record;
    *requestSlot = nullptr;
}

void onConnectionNotice(void* context, MHD_Connection* connection, void**,
                        MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        connectionOpened(connection, context);
    else
        connectionClosed(connection);
}

bool isLoopbackPeer(const sockaddr* address, socklen_t length) {
    if (address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* peer = reinterpret_cast<const sockaddr_in*>(address);
        if (peer->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            return true;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer->sin_addr, text, sizeof text);
        logWarning("Illegal connection ip: ", text);
        return false;
    }
    if (address && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* peer = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&peer->sin6_addr))
            return true;
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &peer->sin6_addr, text, sizeof text);
        logWarning("Illegal connection ip: ", text);
        return false;
    }
    logWarning("Illegal connection ip: ", "unknown address family");
    return false;
}

// Loopback is reachable by every account of the machine: only connections
// whose socket belongs to the gateway's own user are served, and the check
// is made before TLS so that another account learns nothing.
MHD_Result acceptOwnUserOnly(void* context, const sockaddr* address, socklen_t length) {
    const auto* listener = static_cast<const ListenerContext*>(context);
    if (!isLoopbackPeer(address, length))
        return MHD_NO;
    std::optional<uid_t> owner = qo::platform::loopbackPeerOwner(
        address, length, reinterpret_cast<const sockaddr*>(&listener->local));
    if (!owner) {
        logWarning("Connection refused: ", "the owner of the peer socket is unknown");
        return MHD_NO;
    }
    if (*owner != geteuid()) {
        logWarningInt("Connection of another local account refused, uid: ",
                      static_cast<int>(*owner));
        return MHD_NO;
    }
    if (!admitConnection(listener)) {
        logWarning("Connection refused: ", "the listener is full");
        return MHD_NO;
    }
    return MHD_YES;
}

void onLibraryLog(void*, const char* format, va_list arguments) {
    if (QoLogLevel() < QOLOG_DEBUG)
        return;
    QoLogPrintV(QOLOG_DEBUG, format, arguments);
}

// Idle connections cost a descriptor each; the guard bounds them, not the
// process's default soft limit.
void raiseDescriptorLimit() {
    static std::once_flag raised;
    std::call_once(raised, [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

std::mutex gListenersLock;
std::list<std::unique_ptr<ListenerContext>> gListeners;

} // namespace

std::string buildTlsPriorities() {
    std::string priorities = "NORMAL:!VERS-TLS-ALL:!SHA1";
    priorities += ":+VERS-TLS1.2";
    priorities += ":+VERS-TLS1.3";
    return priorities;
}

MHD_Daemon* startListener(AddressFamily family, int port, const std::string& certificatePem,
                          const char* keyPem, const std::string& priorities) {
    std::string prefix = "Detect port " + std::to_string(port) + " state: ";
    bool ipv6 = family == AddressFamily::IPv6;
    if (isPortInUse(port, ipv6)) {
        logNormal(prefix.c_str(), "In use, try next port");
        return nullptr;
    }
    logNormal(prefix.c_str(), "Free");
    raiseDescriptorLimit();
    startConnectionGuard();

    auto listener = std::make_unique<ListenerContext>();
    listener->ipv6 = ipv6;
    // A thread per connection (poll, not select: descriptors may exceed
    // FD_SETSIZE once the limit is raised).
    unsigned flags = MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_THREAD_PER_CONNECTION |
                     MHD_USE_POLL_INTERNAL_THREAD;
    if (ipv6) {
        auto* address6 = reinterpret_cast<sockaddr_in6*>(&listener->local);
        address6->sin6_family = AF_INET6;
        address6->sin6_port = htons(static_cast<uint16_t>(port));
        address6->sin6_addr = in6addr_loopback;
        listener->localLength = sizeof(sockaddr_in6);
        flags |= MHD_USE_IPv6;
    } else {
        auto* address4 = reinterpret_cast<sockaddr_in*>(&listener->local);
        address4->sin_family = AF_INET;
        address4->sin_port = htons(static_cast<uint16_t>(port));
        address4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener->localLength = sizeof(sockaddr_in);
    }

    ListenerContext* context = listener.get();
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), acceptOwnUserOnly, context, onRequest, context,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&listener->local),
        MHD_OPTION_HTTPS_MEM_CERT, certificatePem.c_str(), MHD_OPTION_HTTPS_MEM_KEY, keyPem,
        MHD_OPTION_HTTPS_PRIORITIES, priorities.c_str(), MHD_OPTION_NOTIFY_COMPLETED,
        onRequestCompleted, nullptr, MHD_OPTION_NOTIFY_CONNECTION, onConnectionNotice, context,
        MHD_OPTION_EXTERNAL_LOGGER, onLibraryLog, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
        kLibraryIdleSeconds, MHD_OPTION_CONNECTION_LIMIT, kHardConnectionsPerListener,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kHardConnectionsPerListener, MHD_OPTION_END);

    std::string launch = std::string(kServiceName) + " at " + (ipv6 ? "[::1]:" : "127.0.0.1:") +
                         std::to_string(port) + " launch state: ";
    if (daemon) {
        logNormal(launch.c_str(), "Success");
        listener->daemon = daemon;
        std::lock_guard<std::mutex> guard(gListenersLock);
        gListeners.push_back(std::move(listener));
    } else {
        logWarning(launch.c_str(), "Fail");
    }
    return daemon;
}

void stopListener(MHD_Daemon* daemon) {
    if (!daemon)
        return;
    // Requests already dispatched finish (their dialogs were ended); the
    // rest are closed without a reply. The library joins every connection's
    // thread when it stops, so a request stuck beyond the grace period
    // leaves the listener running rather than holding the stop.
    gStopping.store(true);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (gRequestsInProgress.load() > 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gRequestsInProgress.load() > 0) {
        logWarning("Listener left running at stop: ", "a request is still being answered");
        return;
    }
    MHD_stop_daemon(daemon);
    std::lock_guard<std::mutex> guard(gListenersLock);
    gListeners.remove_if([daemon](const auto& listener) { return listener->daemon == daemon; });
}

void stopServingAndRun(const std::function<void()>& release) {
    gStopping.store(true);
    // A request held by a dialog would hold the release for as long as the
    // dialog stays open (up to its ten-minute countdown).
    if (int ended = kelvane::dialog::terminateRunningDialogs())
        logNormalInt("Stop: dialogs ended: ", ended);
    // The component's dialogs are its own children of this process, out of
    // the service's sight: every child goes.
    if (int ended = qo::platform::terminateChildProcesses(500))
        logNormalInt("Stop: child programs ended: ", ended);
    std::lock_guard<std::mutex> serialise(gRequestMutex);
    release();
}

} // namespace kelvane
