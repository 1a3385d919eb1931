#include "platform/port_probe.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace qo::platform {

namespace {

// Values of the hex st column; other states do not count as in use.
constexpr unsigned kStateEstablished = 0x01;
constexpr unsigned kStateListen = 0x0A;

// The kernel prints each 32-bit word of an address as a native integer
// ("%08X" of the in-memory value), so decoding the words back into memory
// gives network order on any byte order.
bool decodeAddress(const char* hex, std::size_t hexLength, unsigned char* out) {
    if (hexLength % 8 != 0)
        return false;
    for (std::size_t word = 0; word < hexLength / 8; ++word) {
        char part[9];
        // Copied out and terminated so strtoul reads exactly eight digits.
        std::memcpy(part, hex + word * 8, 8);
        part[8] = '\0';
        char* end = nullptr;
        unsigned long value = std::strtoul(part, &end, 16);
        if (end != part + 8)
            return false;
        std::uint32_t v = static_cast<std::uint32_t>(value);
        std::memcpy(out + word * 4, &v, 4);
    }
    return true;
}

// "ADDR:PORT" with ADDR of addressBytes * 2 hex digits.
bool matchesEndpoint(const char* field, const unsigned char* loopback, std::size_t addressBytes,
                     int port) {
    const char* colon = std::strchr(field, ':');
    // The colon must sit right after 8 digits for IPv4 or 32 for IPv6.
    if (colon == nullptr || static_cast<std::size_t>(colon - field) != addressBytes * 2)
        return false;
    unsigned char address[16];
    if (!decodeAddress(field, addressBytes * 2, address))
        return false;
    char* end = nullptr;
    // The port is hex too: 1F90 is 8080.
    unsigned long p = std::strtoul(colon + 1, &end, 16);
    if (end == colon + 1)
        return false;
    return static_cast<int>(p) == port && std::memcmp(address, loopback, addressBytes) == 0;
}

} // namespace

bool isLoopbackPortInUse(int port, bool ipv6) {
    // Out-of-range ports are reported free.
    if (port <= 0 || port > 65535)
        return false;
    unsigned char loopback[16];
    std::size_t addressBytes;
    if (ipv6) {
        std::memcpy(loopback, &in6addr_loopback, 16);
        addressBytes = 16;
    } else {
        std::uint32_t v4 = htonl(INADDR_LOOPBACK);
        std::memcpy(loopback, &v4, 4);
        addressBytes = 4;
    }
    // "e" opens close-on-exec; an unreadable table reports the port free.
    FILE* f = std::fopen(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
    if (f == nullptr)
        return false;
    bool inUse = false;
    char* line = nullptr;
    std::size_t cap = 0;
    bool header = true;
    while (!inUse && getline(&line, &cap, f) >= 0) {
        // The first line holds column titles.
        if (header) {
            header = false;
            continue;
        }
        // "  sl  local_address rem_address   st ..."
        char slot[32];
        char local[64];
        char remote[64];
        unsigned state = 0;
        if (std::sscanf(line, "%31s %63s %63s %x", slot, local, remote, &state) != 4)
            continue;
        if (state != kStateListen && state != kStateEstablished)
            continue;
        // Either end counts: a loopback connection to the port shows it as the remote end.
        inUse = matchesEndpoint(local, loopback, addressBytes, port) ||
                matchesEndpoint(remote, loopback, addressBytes, port);
    }
    std::free(line);
    std::fclose(f);
    return inUse;
}

} // namespace qo::platform
