// Sending KelvaneMessages: by the receiver's channel, then by the lock path.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "platform/message_channel.h"

namespace {

// A receiver answers once its action ran, which can take a while (the
// gateway's final release waits for the request in progress); a receiver
// that hangs must not hold the sender for ever.
constexpr int kAnswerTimeoutMs = 10000;

// The lock path: wait at most this long for the mutex, then hold it this long,
// so that the receiver's poller (one pass every 50 ms at least) sees it.
constexpr int kLockWaitMs = 100;
constexpr auto kLockHold = std::chrono::milliseconds(100);

// The channel name in the "can't find window" line is cut like a window
// class name.
constexpr std::size_t kChannelNameLogLength = 255;

void sendByChannel(const char* from, const char* to, const char* instruction) {
    KelvaneMessage* record = newKelvaneMessage(from, to, instruction, "", ipcTimeValue());
    char* text = record != nullptr ? kelvaneMessageText(record) : nullptr;
    freeKelvaneMessage(record);
    if (text == nullptr) {
        logError("sendIPCMsgWin: ", "Build KelvaneMessage fail");
        return;
    }
    if (!qo::platform::sendToChannel(to, text, kAnswerTimeoutMs))
        logError("sendIPCMsgWin can't find window ",
                 std::string(to).substr(0, kChannelNameLogLength).c_str());
    std::free(text);
}

void sendByLock(const char* to, const char* instruction) {
    logNormal("sendIPCMsgWin: ", "Lock Mode");
    std::string name = std::string(to) + instruction;
    // Held or not, the signal lasts as long as the hold; a mutex that some
    // other sender holds already signals the same.
    UserMutexHandle* held = tryUserMutex(name.c_str(), kLockWaitMs);
    std::this_thread::sleep_for(kLockHold);
    releaseUserMutex(held);
}

} // namespace

bool sendIPCMsgWin(const char* from, const char* to, const char* instruction) {
    kelvane_return_val_if_null(from, "kcstrInputFrom", false);
    kelvane_return_val_if_null(to, "kcstrInputTo", false);
    kelvane_return_val_if_null(instruction, "kcstrInputInstruction", false);
    logNormal("sendIPCMsgWin: ", "Windows API Mode");
    sendByChannel(from, to, instruction);
    sendByLock(to, instruction);
    return true;
}

bool sendKelvaneMessage(const char* to, const char* instruction) {
    logNormal("Send message mode: ", "Windows api mode");
    kelvane_return_val_if_null(to, "inputTo", false);
    kelvane_return_val_if_null(instruction, "inputInstruction", false);
    if (instruction[0] == '\0') {
        logWarning("[Warning] ", "Instruction is empty");
        return false;
    }
    bool sent = sendIPCMsgWin(kKelvaneWorkerSender, to, instruction);
    if (isLogEnabled()) {
        if (sent)
            logNormal("Send message final result: ", "Success");
        else
            logError("Send message final result: ", "Fail");
    }
    return sent;
}
