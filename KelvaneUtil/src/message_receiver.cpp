// Receiving KelvaneMessages: the registration slots, the channel thread, the
// lock-path poller, and what each instruction and session event does.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>

#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "message_secret.h"
#include "platform/message_channel.h"

namespace {

using Function = void (*)();

std::atomic<Function> gStartFunction{nullptr};
std::atomic<Function> gStopFunction{nullptr};
std::atomic<Function> gRestartFunction{nullptr};
std::atomic<Function> gFinalFunction{nullptr};
std::atomic<std::atomic<bool>*> gSleepFlag{nullptr};
std::atomic<bool> gStopFlag{false};

// The edition bit of Windows XP in the OS flags: the only system that ran the
// channel alone. Linux never sets it.
constexpr std::uint32_t kOsWindowsXP = 0x1;
constexpr auto kStartPause = std::chrono::milliseconds(500);

constexpr auto kPollPause = std::chrono::milliseconds(50);
constexpr auto kActedPause = std::chrono::milliseconds(100);
// A held mutex is checked once more after this: another poller of the same
// channel holds it only for the moment of its own check, a sender for 100 ms.
constexpr auto kConfirmPause = std::chrono::milliseconds(5);

constexpr char kCatastrophicLine[] =
    "[Catastrophic failure] Start Windows API IPC message receiver: ";

struct Named {
    const char* name;
    std::atomic<Function>* slot;
    const char* executeLine;
    const char* missingLine;
};

const Named kNamedFunctions[] = {
    {KelvaneInstruction_Start, &gStartFunction, "Execute start function", "No start function"},
    {KelvaneInstruction_Stop, &gStopFunction, "Execute stop function", "No stop function"},
    {KelvaneInstruction_Restart, &gRestartFunction, "Execute restart function",
     "No restart function"},
};

const Named* namedFunction(std::string_view instruction) {
    for (const Named& entry : kNamedFunctions) {
        if (instruction == entry.name)
            return &entry;
    }
    return nullptr;
}

void runNamed(const Named& entry) {
    Function function = entry.slot->load();
    if (function != nullptr) {
        logNormal(entry.executeLine, "");
        function();
    } else {
        logNormal(entry.missingLine, "");
    }
}

// ---- The channel ------------------------------------------------------------

void actOnChannelMessage(KelvaneMessage* record) {
    const std::string_view instruction = record->instruction;
    if (instruction == KelvaneInstruction_Suicide) {
        logNormal("Receive message: ", record->instruction);
        gStopFlag.exchange(true);
        if (Function finalFunction = gFinalFunction.load()) {
            logNormal("Execute final function", "");
            finalFunction();
            return;
        }
        logNormal("Execute exit", "");
        freeKelvaneMessage(record);
        std::exit(0);
    }
    if (const Named* entry = namedFunction(instruction)) {
        logNormal("Receive message: ", record->instruction);
        runNamed(*entry);
        return;
    }
    logNormal("Receive UNKNOW instruction: ", record->instruction);
    logNormal("Receive UNKNOW message: ", record->message);
}

void handleChannelText(std::string_view text) {
    const std::string copy(text);
    KelvaneMessage* record = parseKelvaneMessage(copy.c_str());
    if (record == nullptr || !verifyKelvaneMessage(record)) {
        logWarning("[Warning] ", "Verify KelvaneMessage fail");
        freeKelvaneMessage(record);
        return;
    }
    logNormal("Receive COPYDATA message: ", record->instruction);
    actOnChannelMessage(record);
    freeKelvaneMessage(record);
}

// The channel receiver while it runs, so that stopIPCReceiver can end it
// and wait until its socket file is gone.
std::mutex gReceiverLock;
std::condition_variable gReceiverGone;
qo::platform::MessageChannelReceiver* gReceiver = nullptr;
bool gReceiverServing = false; // until its socket file is gone

void serveChannel(const std::string& channel) {
    qo::platform::MessageChannelReceiver receiver;
    if (!receiver.open(channel)) {
        logWarning(kCatastrophicLine, "Fail");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(gReceiverLock);
        if (gStopFlag.load())
            return; // stopped before it ran: the socket goes with `receiver`
        gReceiver = &receiver;
        gReceiverServing = true;
    }
    logNormal("Windows API IPC message channel: ", channel.c_str());
    logNormal("Start Windows API IPC message receiver: ", "Success");
    if (!receiver.run(handleChannelText))
        logWarning(kCatastrophicLine, "Fail");
    std::lock_guard<std::mutex> guard(gReceiverLock);
    gReceiver = nullptr;
} // the receiver removes its socket file here

void channelThread(std::string channel) {
    serveChannel(channel);
    // The messages' hashes left OpenSSL state in this thread; free it before
    // stopIPCReceiver's caller is released, which may end the process while
    // this detached thread would still be on its way out.
    OPENSSL_thread_stop();
    {
        std::lock_guard<std::mutex> guard(gReceiverLock);
        gReceiverServing = false;
    }
    gReceiverGone.notify_all();
}

// ---- The lock path ----------------------------------------------------------

// True when someone holds the user mutex `name`. A mutex that cannot even be
// made counts as held, as a signal nobody can take back.
bool signalled(const std::string& name) {
    for (int check = 0; check < 2; ++check) {
        if (check > 0)
            std::this_thread::sleep_for(kConfirmPause);
        UserMutexHandle* handle = tryUserMutex(name.c_str(), 0);
        int error = errno;
        if (handle != nullptr) {
            releaseUserMutex(handle);
            return false;
        }
        if (error != EWOULDBLOCK) {
            KELVANE_REPORT_MEMORY();
            return true;
        }
    }
    return true;
}

void actOnLockSignal(const char* instruction) {
    const std::string_view name = instruction;
    if (name == KelvaneInstruction_Suicide) {
        if (Function finalFunction = gFinalFunction.load()) {
            // The final function ends the program its own way (the gateway's
            // main thread stops its listeners and returns): exiting here, from
            // this thread, would run the exit handlers under its feet.
            logNormal("Exec final function", "");
            gStopFlag.store(true);
            finalFunction();
            return;
        }
        std::exit(0);
    }
    if (name == KelvaneInstruction_MonitorStart) {
        (void)startWorkerHidden();
        return;
    }
    if (const Named* entry = namedFunction(name))
        runNamed(*entry);
}

void pollerThread(std::string channel) {
    static const struct {
        const char* instruction;
        const char* line;
    } kChecks[] = {
        {KelvaneInstruction_Suicide, "Recivie Suicide message"},
        {KelvaneInstruction_MonitorStart, "Recivie MonitorStart message"},
        {KelvaneInstruction_Start, "Recivie start message"},
        {KelvaneInstruction_Stop, "Recivie stop message"},
        {KelvaneInstruction_Restart, "Recivie restart message"},
    };
    while (!gStopFlag.load()) {
        for (const auto& check : kChecks) {
            if (!signalled(channel + check.instruction))
                continue;
            logNormal("IPC Message Lock Mode: ", check.line);
            actOnLockSignal(check.instruction);
            std::this_thread::sleep_for(kActedPause);
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

} // namespace

// ---- Registration -----------------------------------------------------------

void registerStartFunction(void (*startFunction)()) {
    gStartFunction.store(startFunction);
}

void registerStopFunction(void (*stopFunction)()) {
    gStopFunction.store(stopFunction);
}

void registerRestartFunction(void (*restartFunction)()) {
    gRestartFunction.store(restartFunction);
}

void registerFinalFunction(void (*finalFunction)()) {
    gFinalFunction.store(finalFunction);
}

void registerSleepFlag(std::atomic<bool>* sleepFlag) {
    gSleepFlag.store(sleepFlag);
}

bool isIPCStopFlagSet() {
    return gStopFlag.load();
}

void stopIPCReceiver() {
    std::unique_lock<std::mutex> guard(gReceiverLock);
    gStopFlag.store(true);
    if (gReceiver == nullptr)
        return;
    gReceiver->stop();
    // Bounded: a handler still acting (it may be the caller's own final
    // function) must not hold the program's end.
    (void)gReceiverGone.wait_for(guard, std::chrono::seconds(2), [] { return !gReceiverServing; });
}

// ---- Starting ---------------------------------------------------------------

bool startIPCReceiver(const char* channel) {
    kelvane_return_val_if_null(channel, "inputChannel", false);
    // The secret is made now if this is the installation's first program, so
    // that the programs that send find it; a refused one is logged here.
    {
        kelvane::SecretBuffer secret;
        (void)kelvane::loadMessageSecret(secret);
    }
    try {
        std::thread(channelThread, std::string(channel)).detach();
        std::thread(pollerThread, std::string(channel)).detach();
    } catch (const std::system_error& error) {
        logError("Start IPC message receiver: ", error.what());
        return false;
    }
    if ((getOSFlags() & kOsWindowsXP) != 0) {
        logNormal("IPC mode: ", "Windows API mode");
    } else {
        logNormal("IPC mode: ", "Cross platform + Windows API mode");
        std::this_thread::sleep_for(kStartPause);
    }
    return true;
}

// ---- Session events ---------------------------------------------------------

void kelvaneSessionEvent(KelvaneSessionEvent event) {
    const char* line = nullptr;
    bool away = false;
    switch (event) {
    case KelvaneSessionEvent::ConsoleConnect:
        line = "Receive connect signal";
        break;
    case KelvaneSessionEvent::RemoteConnect:
        line = "Receive remote connect signal";
        break;
    case KelvaneSessionEvent::Unlock:
        line = "Receive windows unlock signal";
        break;
    case KelvaneSessionEvent::ConsoleDisconnect:
        line = "Receive disconnect signal";
        away = true;
        break;
    case KelvaneSessionEvent::RemoteDisconnect:
        line = "Receive remote disconnect signal";
        away = true;
        break;
    case KelvaneSessionEvent::Lock:
        line = "Receive windows lock signal";
        away = true;
        break;
    }
    if (line == nullptr) {
        logNormalInt("Receive unknow system signal: ", static_cast<int>(event));
        return;
    }
    logNormal(line, "");
    std::atomic<bool>* sleepFlag = gSleepFlag.load();
    if (!away) {
        if (sleepFlag != nullptr)
            sleepFlag->store(false);
        return;
    }
    if (sleepFlag != nullptr) {
        sleepFlag->store(true);
        return;
    }
    if (Function finalFunction = gFinalFunction.load()) {
        finalFunction();
        return;
    }
    std::exit(0);
}
