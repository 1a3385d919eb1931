#include "module.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>

namespace mztqocapi {

const std::string& modulePath() {
    static const std::string path = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&modulePath), &info) == 0 || info.dli_fname == nullptr)
            return std::string();
        // A library loaded by a relative name reports that name.
        char resolved[PATH_MAX];
        if (realpath(info.dli_fname, resolved) == nullptr)
            return std::string();
        return std::string(resolved);
    }();
    return path;
}

} // namespace mztqocapi
