#include "front_end.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <strings.h>

#include "kelvane/json_map.h"
#include "kelvane/log.h"
#include "kelvane/qolog.h"
#include "kelvane/secret.h"
#include "kelvane/tools.h"
#include "kelvane_session/dispatch.h"
#include "request_decoding.h"

namespace kelvane {

namespace {

constexpr char kServiceName[] = "MZTKelvane";
constexpr size_t kFormBufferSize = 8192;
constexpr size_t kHostCopyLimit = 63;

// A page never needs more than this in one request; beyond it the connection
// is closed instead of letting one request take the machine's memory.
constexpr size_t kMaxParameterBytes = 64u * 1024 * 1024;

// Idle connections are closed after this many seconds. It is longer than the
// longest dialog a forwarded call can show, so a request that waited for an
// earlier one is never cut off before its answer.
constexpr unsigned kConnectionTimeoutSeconds = 660;

// Requests are answered one at a time across all listeners: the session layer
// and the component beneath it keep process-wide state.
std::mutex gRequestMutex;

enum class RecordKind { FormPost = 1, Other = 2 };

// One per HTTP request. The "Parameter" field is gathered here, per
// connection, so that a slow upload never holds up another page's request.
struct ConnectionRecord {
    RecordKind kind = RecordKind::Other;
    MHD_PostProcessor* formDecoder = nullptr;
    SecretBuffer parameterText;
    // Set when the body was too large or malformed: the request is closed
    // without a reply.
    bool bodyUnusable = false;
};

enum class ReplyMode { Answer, Preflight };

// Looks a value up among headers, cookies, query arguments and trailers.
const char* lookupAnyValue(MHD_Connection* connection, const char* name) {
    auto kinds = static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_COOKIE_KIND |
                                            MHD_GET_ARGUMENT_KIND | MHD_FOOTER_KIND);
    return MHD_lookup_connection_value(connection, kinds, name);
}

const char* lookupHeader(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

MHD_Result onFormField(void* context, MHD_ValueKind, const char* key, const char*, const char*,
                       const char*, const char* data, uint64_t, size_t size) {
    auto* record = static_cast<ConnectionRecord*>(context);
    if (record->bodyUnusable || !key || strcmp(key, "Parameter") != 0 || size == 0)
        return MHD_YES;
    if (record->parameterText.size() + size > kMaxParameterBytes) {
        record->bodyUnusable = true;
        record->parameterText.wipe();
        return MHD_YES;
    }
    record->parameterText.append(data, size);
    return MHD_YES;
}

// Builds and queues the reply. In answer mode `replyMap` is consumed.
MHD_Result sendReply(MHD_Connection* connection, ReplyMode mode, JsonMap* replyMap,
                     const std::string& origin) {
    MHD_Response* response = nullptr;
    std::string allowOrigin = origin;
    if (mode == ReplyMode::Answer) {
        if (!replyMap)
            return MHD_NO;
        char* text = jsonMapToString(replyMap);
        freeJsonMap(replyMap);
        if (!text) {
            KELVANE_REPORT_MEMORY();
            return MHD_NO;
        }
        size_t length = strlen(text);
        response = MHD_create_response_from_buffer(length, text, MHD_RESPMEM_MUST_COPY);
        wipeMemory(text, length);
        free(text);
    } else {
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        const char* preflightOrigin = lookupAnyValue(connection, "origin");
        allowOrigin = preflightOrigin ? preflightOrigin : "";
    }
    if (!response) {
        KELVANE_REPORT_MEMORY();
        return MHD_NO;
    }

    if (allowOrigin.rfind("http", 0) == 0)
        MHD_add_response_header(response, "Access-Control-Allow-Origin", allowOrigin.c_str());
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
    return queued;
}

JsonMap* resultMap(int code) {
    JsonMap* map = createJsonMap();
    if (map)
        setJsonMapResult(map, code);
    return map;
}

// Checks the TLS version. Returns false when the connection must be closed;
// sets `replyMap` when the information is missing.
bool checkTlsVersion(MHD_Connection* connection, JsonMap*& replyMap) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
    if (!info) {
        logWarning("Get connection information error", "");
        replyMap = resultMap(61001);
        return true;
    }
    switch (info->protocol) {
    case GNUTLS_TLS1_0:
        logWarning("Insecure connection: ", "TLS 1.0");
        return false;
    case GNUTLS_TLS1_1:
        logWarning("Insecure connection: ", "TLS 1.1");
        return false;
    case GNUTLS_TLS1_2:
        logNormal("TLS version: ", "TLS 1.2");
        return true;
    case GNUTLS_TLS1_3:
        logNormal("TLS version: ", "TLS 1.3");
        return true;
    case GNUTLS_DTLS0_9:
        logNormal("TLS version: ", "DTLS 0.9");
        return true;
    case GNUTLS_DTLS1_0:
        logNormal("TLS version: ", "DTLS 1.0");
        return true;
    case GNUTLS_DTLS1_2:
        logNormal("TLS version: ", "DTLS 1.2");
        return true;
    default:
        logWarning("Insecure connection: ", "Unknow connection protocol");
        logWarningInt("", info->protocol);
        return false;
    }
}

// The checks and the dispatch of one complete form POST. Returns the reply
// map (null: close without a reply) and the origin for the reply headers.
JsonMap* handleRequest(MHD_Connection* connection, ConnectionRecord& record,
                       std::string& origin) {
    logNormal("Release Mode", "");
    JsonMap* replyMap = nullptr;
    if (!checkTlsVersion(connection, replyMap))
        return nullptr;
    if (replyMap)
        return replyMap;

    const char* hostValue = lookupAnyValue(connection, "host");
    std::string host = hostValue ? std::string(hostValue).substr(0, kHostCopyLimit) : "";
    logNormal("Host: ", host.c_str());
    if (!isLocalHostHeader(host)) {
        logWarning("This connection is NOT from localhost", "");
        return resultMap(61904);
    }

    if (record.bodyUnusable) {
        logWarning("Parameter: ", "body too large or malformed, connection closed");
        return nullptr;
    }
    JsonMap* requestMap = decodeParameterText(record.parameterText.str());
    record.parameterText.wipe();
    if (!requestMap)
        return nullptr;

    const char* refererValue = lookupAnyValue(connection, "referer");
    std::string referer = refererValue ? refererValue : "";
    logNormal("Referer: ", refererValue);
    const char* originValue = lookupAnyValue(connection, "origin");
    origin = originValue ? originValue : "";
    logNormal("Origin: ", origin.c_str());

    if (origin.empty() || origin == "null") {
        logWarning("Empty origin: ", origin.c_str());
        logWarning("Extract origin from referer: ", "Start");
        if (referer.empty() || referer == "null") {
            logWarning("Empty Referer: ", referer.c_str());
            logWarning("Extract origin from referer: ", "Fail");
            freeJsonMap(requestMap);
            return resultMap(61012);
        }
        std::optional<std::string> fromReferer = originFromReferer(referer);
        if (!fromReferer) {
            logWarning("UrlList error: ", "");
            logWarning("Extract origin from referer: ", "Fail");
            freeJsonMap(requestMap);
            return resultMap(61012);
        }
        origin = *fromReferer;
        logNormal("New Origin: ", origin.c_str());
    }

    replyMap = dispatchRequest(requestMap, origin.c_str());
    freeJsonMap(requestMap);
    return replyMap;
}

MHD_Result startFormPost(MHD_Connection* connection, ConnectionRecord* record) {
    if (!isAcceptedFormContentType(lookupHeader(connection, "Content-Type")))
        return MHD_NO;
    record->formDecoder =
        MHD_create_post_processor(connection, kFormBufferSize, onFormField, record);
    if (!record->formDecoder)
        return MHD_NO;
    record->kind = RecordKind::FormPost;
    return MHD_YES;
}

MHD_Result finishFormPost(MHD_Connection* connection, ConnectionRecord& record) {
    std::lock_guard<std::mutex> serialise(gRequestMutex);
    std::string origin;
    JsonMap* replyMap = handleRequest(connection, record, origin);
    MHD_Result result = sendReply(connection, ReplyMode::Answer, replyMap, origin);
    record.parameterText.wipe();
    logSeparatorLine();
    return result;
}

MHD_Result finishOtherMethod(MHD_Connection* connection, const char* method) {
    if (strcmp(method, "OPTIONS") == 0) {
        const char* requestMethod = lookupHeader(connection, "Access-Control-Request-Method");
        const char* privateNetwork =
            lookupHeader(connection, "Access-Control-Request-Private-Network");
        if (requestMethod && strcmp(requestMethod, "POST") == 0 && privateNetwork &&
            strcmp(privateNetwork, "true") == 0) {
            std::lock_guard<std::mutex> serialise(gRequestMutex);
            return sendReply(connection, ReplyMode::Preflight, nullptr, {});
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
        if (strcmp(method, "POST") == 0 && startFormPost(connection, record) != MHD_YES) {
            delete record;
            return MHD_NO;
        }
        *requestSlot = record;
        return MHD_YES;
    }

    if (*uploadDataSize != 0) {
        if (record->kind == RecordKind::FormPost &&
            MHD_post_process(record->formDecoder, uploadData, *uploadDataSize) != MHD_YES) {
            record->bodyUnusable = true;
            record->parameterText.wipe();
        }
        *uploadDataSize = 0;
        return MHD_YES;
    }

    if (record->kind == RecordKind::FormPost)
        return finishFormPost(connection, *record);
    return finishOtherMethod(connection, method);
}

void onRequestCompleted(void*, MHD_Connection*, void** requestSlot,
                        MHD_RequestTerminationCode) {
    auto* record = static_cast<ConnectionRecord*>(*requestSlot);
    if (!record)
        return;
    if (record->formDecoder)
        MHD_destroy_post_processor(record->formDecoder);
    delete record;
    *requestSlot = nullptr;
}

MHD_Result acceptLoopbackOnly(void*, const sockaddr* address, socklen_t length) {
    if (address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* peer = reinterpret_cast<const sockaddr_in*>(address);
        if (peer->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            return MHD_YES;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer->sin_addr, text, sizeof text);
        logWarning("Illegal connection ip: ", text);
        return MHD_NO;
    }
    logWarning("Illegal connection ip: ", "not an IPv4 address");
    return MHD_NO;
}

void onLibraryLog(void*, const char* format, va_list arguments) {
    if (QoLogLevel() < QOLOG_DEBUG)
        return;
    QoLogPrintV(QOLOG_DEBUG, format, arguments);
}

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

    sockaddr_in address4{};
    sockaddr_in6 address6{};
    const sockaddr* address;
    unsigned flags = MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD;
    MHD_AcceptPolicyCallback policy = nullptr;
    if (ipv6) {
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(static_cast<uint16_t>(port));
        address6.sin6_addr = in6addr_loopback;
        address = reinterpret_cast<const sockaddr*>(&address6);
        flags |= MHD_USE_IPv6;
    } else {
        address4.sin_family = AF_INET;
        address4.sin_port = htons(static_cast<uint16_t>(port));
        address4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address = reinterpret_cast<const sockaddr*>(&address4);
        policy = acceptLoopbackOnly;
    }

    MHD_Daemon* daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), policy, nullptr, onRequest, nullptr,
        MHD_OPTION_SOCK_ADDR, address, MHD_OPTION_HTTPS_MEM_CERT, certificatePem.c_str(),
        MHD_OPTION_HTTPS_MEM_KEY, keyPem, MHD_OPTION_HTTPS_PRIORITIES, priorities.c_str(),
        MHD_OPTION_NOTIFY_COMPLETED, onRequestCompleted, nullptr, MHD_OPTION_EXTERNAL_LOGGER,
        onLibraryLog, nullptr, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
        MHD_OPTION_END);

    std::string launch = std::string(kServiceName) + " at " + (ipv6 ? "[::1]:" : "127.0.0.1:") +
                         std::to_string(port) + " launch state: ";
    if (daemon)
        logNormal(launch.c_str(), "Success");
    else
        logWarning(launch.c_str(), "Fail");
    return daemon;
}

void stopListener(MHD_Daemon* daemon) {
    if (daemon)
        MHD_stop_daemon(daemon);
}

} // namespace kelvane
