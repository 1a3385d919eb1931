/*
 * Finds the user that owns the TCP socket at the other end of a connection, given the peer and
 * local addresses the connection reports. readEndpoints copies both addresses into one
 * family-tagged Endpoints record, and loopbackPeerOwner passes that record first to an exact
 * sock_diag netlink query. Only when that query yields nothing does it scan /proc/net/tcp or
 * /proc/net/tcp6. Both lookups search from the peer socket's own side, so the peer's address and
 * port act as the source or local end, and this side's address and port act as the destination or
 * remote end.
 */
#include "platform/socket_owner.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace qo::platform {

namespace {

// Both addresses use 16-byte buffers so that one layout serves IPv4 and IPv6. An IPv4 address
// fills only the first 4 bytes and leaves the rest zero, which the 16-byte copies into the netlink
// request rely on.
struct Endpoints {
    int family = 0;
    std::uint8_t peerAddress[16]{};
    std::uint8_t localAddress[16]{};
    std::uint16_t peerPort = 0;  // network byte order
    std::uint16_t localPort = 0; // network byte order
};

// Returns false for a null address, for differing families, for a family other than AF_INET or
// AF_INET6, or when peerLength is too short for the family's structure. Ports are copied without
// byte swapping.
bool readEndpoints(const sockaddr* peer, socklen_t peerLength, const sockaddr* local,
                   Endpoints& out) {
    if (peer == nullptr || local == nullptr || peer->sa_family != local->sa_family)
        return false;
    if (peer->sa_family == AF_INET && peerLength >= sizeof(sockaddr_in)) {
        const auto* p = reinterpret_cast<const sockaddr_in*>(peer);
        const auto* l = reinterpret_cast<const sockaddr_in*>(local);
        out.family = AF_INET;
        std::memcpy(out.peerAddress, &p->sin_addr, 4);
        std::memcpy(out.localAddress, &l->sin_addr, 4);
        out.peerPort = p->sin_port;
        out.localPort = l->sin_port;
        return true;
    }
    if (peer->sa_family == AF_INET6 && peerLength >= sizeof(sockaddr_in6)) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(peer);
        const auto* l = reinterpret_cast<const sockaddr_in6*>(local);
        out.family = AF_INET6;
        std::memcpy(out.peerAddress, &p->sin6_addr, 16);
        std::memcpy(out.localAddress, &l->sin6_addr, 16);
        out.peerPort = p->sin6_port;
        out.localPort = l->sin6_port;
        return true;
    }
    return false;
}

// One exact lookup (no dump) of the peer's socket by its four-tuple.
std::optional<uid_t> ownerFromSocketDiagnostics(const Endpoints& ends) {
    // A fresh netlink socket is opened for each lookup and closed by UniqueFd on every return
    // path.
    UniqueFd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(ends.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All bits set asks for a match in any TCP state, not only established connections.
    message.request.idiag_states = ~0u;
    // The peer socket's source is the peer port and address, and its destination is this side, so
    // the request names the socket the peer holds.
    message.request.id.idiag_sport = ends.peerPort;
    message.request.id.idiag_dport = ends.localPort;
    std::memcpy(message.request.id.idiag_src, ends.peerAddress, sizeof ends.peerAddress);
    std::memcpy(message.request.id.idiag_dst, ends.localAddress, sizeof ends.localAddress);
    // No cookie is known, so matching rests on the four-tuple alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    // A single recv is expected to hold the whole answer to one exact request; the buffer is
    // aligned so it can be read as nlmsghdr.
    alignas(nlmsghdr) char answer[8192];
    ssize_t length;
    do {
        length = recv(netlink.get(), answer, sizeof answer, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0)
        return std::nullopt;
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer);
         NLMSG_OK(header, static_cast<unsigned>(length)); header = NLMSG_NEXT(header, length)) {
        // Only the first message is examined. An error reply or a reply too short to hold
        // inet_diag_msg ends the lookup with no owner.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::nullopt;
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        return static_cast<uid_t>(diag->idiag_uid);
    }
    return std::nullopt;
}

// "0100007F:D431" as /proc/net/tcp writes an IPv4 address and port (the
// address as the kernel's 32-bit words in host order, the port big-endian).
std::string procAddressText(const Endpoints& ends, const std::uint8_t* address,
                            std::uint16_t port) {
    std::string text;
    char word[16];
    // IPv4 writes one 8-digit word and IPv6 writes four, giving 32 hex digits.
    const int words = ends.family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; ++i) {
        std::uint32_t value;
        std::memcpy(&value, address + 4 * i, 4);
        std::snprintf(word, sizeof word, "%08" PRIX32, value);
        text += word;
    }
    std::snprintf(word, sizeof word, ":%04X", static_cast<unsigned>(ntohs(port)));
    return text + word;
}

std::optional<uid_t> ownerFromProcTable(const Endpoints& ends) {
    const char* table = ends.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    FILE* file = std::fopen(table, "re");
    if (file == nullptr)
        return std::nullopt;
    // In the table, the peer socket's local column holds the peer's endpoint and its remote column
    // holds this side's endpoint.
    const std::string wantedLocal = procAddressText(ends, ends.peerAddress, ends.peerPort);
    const std::string wantedRemote = procAddressText(ends, ends.localAddress, ends.localPort);
    std::optional<uid_t> owner;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char localText[64];
        char remoteText[64];
        unsigned long uid = 0;
        // The format skips the slot number, keeps the local and remote columns, skips state,
        // queues, timer and retransmit count, and then reads uid. Any line that yields fewer than
        // three fields is skipped, including the header, whose uid position holds text.
        if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", localText, remoteText, &uid) !=
            3)
            continue;
        if (wantedLocal == localText && wantedRemote == remoteText) {
            owner = static_cast<uid_t>(uid);
            // The first matching row wins. If no row matches, the result stays empty.
            break;
        }
    }
    std::fclose(file);
    return owner;
}

} // namespace

std::optional<uid_t> loopbackPeerOwner(const sockaddr* peer, socklen_t peerLength,
                                       const sockaddr* local) {
    Endpoints ends;
    if (!readEndpoints(peer, peerLength, local, ends))
        return std::nullopt;
    // The proc table is read only when the netlink lookup fails or finds nothing.
    if (std::optional<uid_t> owner = ownerFromSocketDiagnostics(ends))
        return owner;
    return ownerFromProcTable(ends);
}

} // namespace qo::platform
