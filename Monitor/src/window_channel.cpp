/*
 * Receives instruction messages on the monitor's own channel and runs the matching monitor action.
 * startWindowChannel opens a receiver and serves it on a background thread, which hands each
 * message text to handleWindowMessage for parsing, verification and dispatch. The receiver and the
 * thread are module state guarded by gLock, and stopWindowChannel tears them down.
 */
#include "window_channel.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "monitor_actions.h"
#include "platform/message_channel.h"

namespace kelvane_monitor {

namespace {

std::mutex gLock;
std::unique_ptr<qo::platform::MessageChannelReceiver> gReceiver;
std::thread gThread;

void act(const KelvaneMessage& message) {
    const char* instruction = message.instruction;
    // The monitor-start and the plain start instruction run the same action; an unmatched
    // instruction is only logged together with its message text.
    if (std::strcmp(instruction, KelvaneInstruction_MonitorStart) == 0 ||
        std::strcmp(instruction, KelvaneInstruction_Start) == 0) {
        startAction();
    } else if (std::strcmp(instruction, KelvaneInstruction_Stop) == 0) {
        stopAction();
    } else if (std::strcmp(instruction, KelvaneInstruction_Restart) == 0) {
        restartAction();
    } else if (std::strcmp(instruction, KelvaneInstruction_Suicide) == 0) {
        finalAction();
    } else {
        logNormal("Receive unknow instruction: ", instruction);
        logNormal("Receive unknow message: ", message.message);
    }
}

} // namespace

void handleWindowMessage(std::string_view text) {
    // The parser takes a NUL-terminated string and a string_view need not end in one, so the text
    // is copied first.
    const std::string copy(text);
    KelvaneMessage* message = parseKelvaneMessage(copy.c_str());
    if (message == nullptr || !verifyKelvaneMessage(message)) {
        logWarning("Verify KelvaneMessage fail", "");
        // The message is freed on both failing paths, whether parsing or verification failed.
        freeKelvaneMessage(message);
        return;
    }
    logNormal("Receive COPYDATA message: ", message->instruction);
    act(*message);
    freeKelvaneMessage(message);
}

bool startWindowChannel() {
    std::lock_guard<std::mutex> guard(gLock);
    auto receiver = std::make_unique<qo::platform::MessageChannelReceiver>();
    if (!receiver->open(kMonitorWindowChannel)) {
        logWarning("Monitor window channel: ", "Fail");
        return false;
    }
    gReceiver = std::move(receiver);
    // The thread captures the raw pointer rather than gReceiver, so it serves the object gReceiver
    // owns until stopWindowChannel resets it.
    qo::platform::MessageChannelReceiver* serving = gReceiver.get();
    gThread = std::thread([serving] { (void)serving->run(handleWindowMessage); });
    return true;
}

void stopWindowChannel() {
    std::lock_guard<std::mutex> guard(gLock);
    if (!gReceiver)
        return;
    // stop comes before join because the thread ends only when run returns; reset comes after the
    // join so the receiver outlives the thread using it.
    gReceiver->stop();
    if (gThread.joinable())
        gThread.join();
    gReceiver.reset();
}

} // namespace kelvane_monitor
