#include "service_main.h"

int main(int argc, char** argv) {
    const char* argument = argc > 1 ? argv[1] : "";
    int exitCode = 0;
    if (kelvane::answerCommandLine(argument, exitCode))
        return exitCode;
    return kelvane::serviceMain(argument);
}
