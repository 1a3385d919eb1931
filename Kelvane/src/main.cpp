#include <cstdio>
#include <cstdlib>

#include "service_main.h"

int main(int argc, char** argv) {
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
