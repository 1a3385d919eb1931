// MZTKelvaneWorker: the windowless command-line controller that the
// installer, the monitor and the user start with one switch at a time.
#include <csignal>
#include <cstdlib>
#include <string>

#include "command.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "self_delete.h"
#include "worker_context.h"

int main(int argc, char** argv) {
    // A receiver that ends while a message is sent to it must not end us.
    signal(SIGPIPE, SIG_IGN);

    kelvane_worker::WorkerContext context;
    char* id = makeRandomId();
    context.id = id != nullptr ? id : "";
    std::free(id);
    context.logPrefix = "KelvaneWorker-" + context.id;
    context.logEnabled = setLog(context.logPrefix.c_str());
    logNormal("Compile time: ", __DATE__ " " __TIME__);

    const kelvane_worker::Command command = kelvane_worker::commandFromArguments(argc, argv);
    logNormal("Command: ", command.text.c_str());
    const int status = kelvane_worker::runCommand(command, context);
    if (context.deleteSelf)
        kelvane_worker::deleteOwnProgram();
    return status;
}
