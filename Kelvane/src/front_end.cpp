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
#include "kelvane_session/dispatch.h"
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

// The library's own idle limit, behind the guard's shorter one. Connections
// whose request is being answered are suspended and never time out.
constexpr unsigned kLibraryIdleSeconds = 60;

// Requests answered at one time. Each waits for the request lock (or for a
// consent dialog) on a thread of its own, so that the listeners' polling
// threads never block.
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

// One request being answered on a worker thread while its connection is
// suspended.
struct RequestJob {
    MHD_Connection* connection = nullptr;
    const ListenerContext* listener = nullptr;
    // Read on the polling thread before the connection was suspended.
    bool tlsKnown = false;
    int tlsProtocol = 0;
    std::string host;
    OriginReading origin;
    SecretBuffer parameterText;
    // Set by the worker (under gJobsLock).
    UniqueJsonMap reply;
    bool done = false;
    // The listener stopped: the connection is closed without a reply.
    bool abandoned = false;
};

std::mutex gJobsLock;
std::list<std::shared_ptr<RequestJob>> gJobs;
std::atomic<int> gJobsInProgress{0};
// Connections resumed (by a worker with its reply, or by a stopping listener)
// whose handler has not run yet: the library must not stop before it has
// taken them back from its suspended list.
std::atomic<int> gResumedAwaitingHandler{0};
// Set once the listeners stop (under gJobsLock): no new request is suspended.
bool gStopping = false;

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
    std::shared_ptr<RequestJob> job;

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

// Answers one complete form POST, on a worker thread. Returns
// the reply map; null closes the connection without a reply.
UniqueJsonMap answerRequest(RequestJob& job) {
    std::unique_lock<std::mutex> serialise(gRequestMutex);
    UniqueJsonMap replyMap;
    if (!passesConnectionChecks(job.tlsKnown, job.tlsProtocol, job.host, replyMap))
        return replyMap;

    UniqueJsonMap requestMap = decodeParameterText(job.parameterText.str());
    job.parameterText.wipe();
    if (!requestMap)
        return nullptr;
    if (!job.origin.origin)
        return resultMap(kResultOriginUnknown);
    const std::string& origin = *job.origin.origin;

    OriginConsentTicket consent;
    if (requestNeedsOriginConsent(requestMap.get(), origin.c_str())) {
        // Pages already allowed are answered while the user thinks.
        serialise.unlock();
        consent = askOriginConsentFor(origin.c_str());
        serialise.lock();
    }
    return UniqueJsonMap(dispatchRequest(requestMap.get(), origin.c_str(), consent));
}

void runRequestJob(std::shared_ptr<RequestJob> job) {
    UniqueJsonMap reply = answerRequest(*job);
    logSeparatorLine();
    {
        std::lock_guard<std::mutex> guard(gJobsLock);
        gJobs.remove(job);
        if (!job->abandoned) {
            job->reply = std::move(reply);
            job->done = true;
            gResumedAwaitingHandler.fetch_add(1);
            MHD_resume_connection(job->connection);
        }
    }
    gJobsInProgress.fetch_sub(1);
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
    return hostValue ? std::string(hostValue).substr(0, kHostCopyLimit) : "";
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

// End of a form POST's body: its job goes to a worker thread and the
// connection waits, suspended, until the worker resumes it.
MHD_Result finishFormPost(MHD_Connection* connection, const ListenerContext* listener,
                          ConnectionRecord& record) {
    if (record.discardBody)
        return answerDiscardedPost(connection, record);
    if (record.bodyUnusable) {
        logWarning("Parameter: ", "body too large or malformed, connection closed");
        return MHD_NO;
    }
    if (gJobsInProgress.fetch_add(1) >= kMaxRequestsInProgress) {
        gJobsInProgress.fetch_sub(1);
        logWarning("Too many requests in progress: ", "connection closed");
        return MHD_NO;
    }
    auto job = std::make_shared<RequestJob>();
    job->connection = connection;
    job->listener = listener;
    readTls(connection, job->tlsKnown, job->tlsProtocol);
    job->host = hostOf(connection);
    job->origin = record.origin;
    job->parameterText = std::move(record.parameterText);
    record.job = job;

    std::lock_guard<std::mutex> guard(gJobsLock);
    if (gStopping) {
        record.job.reset();
        gJobsInProgress.fetch_sub(1);
        return MHD_NO;
    }
    connectionAnswering(connection);
    gJobs.push_back(job);
    MHD_suspend_connection(connection);
    try {
        std::thread(runRequestJob, job).detach();
    } catch (...) {
        gJobs.remove(job);
        gJobsInProgress.fetch_sub(1);
        job->abandoned = true;
        gResumedAwaitingHandler.fetch_add(1);
        MHD_resume_connection(connection);
        KELVANE_REPORT_MEMORY();
    }
    return MHD_YES;
}

// The handler's call after the worker resumed the connection.
MHD_Result finishAnsweredPost(MHD_Connection* connection, ConnectionRecord& record) {
    std::shared_ptr<RequestJob> job = std::move(record.job);
    UniqueJsonMap reply;
    bool abandoned;
    {
        std::lock_guard<std::mutex> guard(gJobsLock);
        abandoned = job->abandoned || !job->done;
        reply = std::move(job->reply);
    }
    gResumedAwaitingHandler.fetch_sub(1);
    if (abandoned)
        return MHD_NO;
    const std::string origin = job->origin.origin ? *job->origin.origin : std::string();
    return sendReply(connection, ReplyMode::Answer, std::move(reply), origin);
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

MHD_Result onRequest(void* context, MHD_Connection* connection, const char*, const char* method,
                     const char*, const char* uploadData, size_t* uploadDataSize,
                     void** requestSlot) {
    const auto* listener = static_cast<const ListenerContext*>(context);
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

    if (record->job)
        return finishAnsweredPost(connection, *record);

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
        return finishFormPost(connection, listener, *record);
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
    unsigned flags =
        MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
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
    const ListenerContext* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(gListenersLock);
        for (const auto& listener : gListeners) {
            if (listener->daemon == daemon)
                context = listener.get();
        }
    }
    // The library cannot stop with suspended connections: requests still in
    // progress are closed without their reply, their workers told so.
    {
        std::lock_guard<std::mutex> guard(gJobsLock);
        gStopping = true;
        for (const auto& job : gJobs) {
            if (job->listener != context || job->abandoned)
                continue;
            job->abandoned = true;
            gResumedAwaitingHandler.fetch_add(1);
            MHD_resume_connection(job->connection);
        }
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (gResumedAwaitingHandler.load() > 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gResumedAwaitingHandler.load() > 0) {
        // Stopping now would abort the process; it ends right after anyway.
        logWarning("Listener left running at stop: ", "a resumed connection is still pending");
        return;
    }
    MHD_stop_daemon(daemon);
    std::lock_guard<std::mutex> guard(gListenersLock);
    gListeners.remove_if([daemon](const auto& listener) { return listener->daemon == daemon; });
}

} // namespace kelvane
