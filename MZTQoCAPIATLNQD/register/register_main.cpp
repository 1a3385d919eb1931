// MZTKelvaneRegister [-u] <absolute path of an in-process server .so>
// Registers (or with -u unregisters) an in-process server for the current
// user: the step the Windows installer performs with the system's
// registration tool.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: MZTKelvaneRegister [-u] <absolute path of the library>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    int at = 1;
    if (at < argc && std::strcmp(argv[at], "-u") == 0) {
        unregister = true;
        ++at;
    }
    if (at != argc - 1)
        return usage();
    const std::string path = argv[at];
    // Only an absolute path: a bare name would be searched for on the
    // library path and register whatever is found there.
    if (path.empty() || path[0] != '/')
        return usage();
    const qo::platform::HRESULT hr = unregister ? qo::platform::comUnregisterServer(path)
                                                : qo::platform::comRegisterServer(path);
    if (qo::platform::failed(hr)) {
        std::fprintf(stderr, "MZTKelvaneRegister: %s of %s failed: 0x%08X\n",
                     unregister ? "unregistration" : "registration", path.c_str(),
                     static_cast<unsigned>(hr));
        return 1;
    }
    return 0;
}
