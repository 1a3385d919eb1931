#include <cstdio>
#include <cstdlib>
#include <malloc.h>

#include "service_main.h"

int main(int argc, char** argv) {
    // Request bodies of up to 64 MiB are received on each connection's own
    // thread. Blocks that large are mapped and given back when freed, rather
    // than kept by the allocator's per-thread arenas once a first large block
    // has been freed (which raises glibc's threshold for mapping them).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const char* argument = argc > 1 ? argv[1] : "";
    int exitCode = 0;
    if (kelvane::answerCommandLine(argument, exitCode))
        return exitCode;
    exitCode = kelvane::serviceMain(argument);
    // A stop does not wait for requests still in progress (a dialog, a
    // token): their threads may still run, so the process ends here without
    // running static destructors under them. Nothing is lost: every file is
    // written through, and the kernel lets go of the locks.
    std::fflush(nullptr);
    std::_Exit(exitCode);
}
