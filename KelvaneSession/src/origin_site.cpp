#include "origin_site.h"

#include <arpa/inet.h>
#include <libpsl.h>

namespace kelvane_session {

namespace {

// The public-suffix list of the system when it has one (it is kept current
// by its package), else the copy built into the library.
const psl_ctx_t* suffixList() {
    static const psl_ctx_t* list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

std::string hostOfOrigin(const std::string& origin) {
    const std::size_t start = origin.find("://");
    if (start == std::string::npos)
        return std::string();
    std::string authority = origin.substr(start + 3);
    if (!authority.empty() && authority.front() == '[')
        return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

bool isAddress(const std::string& host) {
    in_addr address{};
    return host.empty() || host.front() == '[' || inet_pton(AF_INET, host.c_str(), &address) == 1;
}

} // namespace

std::string siteOfOrigin(const std::string& origin) {
    std::string host = hostOfOrigin(origin);
    if (host.empty())
        return origin;
    if (host.back() == '.')
        host.pop_back();
    if (isAddress(host))
        return host;
    const char* registrable = nullptr;
    if (const psl_ctx_t* list = suffixList())
        registrable = psl_registrable_domain(list, host.c_str());
    return registrable != nullptr ? std::string(registrable) : host;
}

} // namespace kelvane_session
