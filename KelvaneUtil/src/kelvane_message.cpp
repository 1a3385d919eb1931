// Messages between processes are not built yet. Each entry point says so in
// the log and reports failure, so no caller takes a message as delivered.
#include "kelvane/kelvane_message.h"

#include <atomic>

#include "kelvane/log.h"

namespace {

std::atomic<void (*)()> gFinalFunction{nullptr};

} // namespace

bool startIPCReceiver(const char* /*channel*/) {
    logWarning("Message receivers: ", "not available in this build");
    return false;
}

void registerFinalFunction(void (*finalFunction)()) {
    gFinalFunction.store(finalFunction);
}

bool sendKelvaneMessage(const char* /*to*/, const char* /*instruction*/) {
    logWarning("Message sender: ", "not available in this build");
    return false;
}
