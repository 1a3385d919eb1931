#include "service_main.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <microhttpd.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "front_end.h"
#include "https_identity.h"
#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/qolog.h"
#include "kelvane/tools.h"
#include "kelvane_session/dispatch.h"
#include "platform/instance_lock.h"
#include "platform/named_event.h"

namespace kelvane {

namespace {

constexpr char kModuleName[] = "MZTKelvane";
constexpr char kChannelName[] = "MZTKelvane.exe";
constexpr char kDebugEventName[] = "MZTKelvane_DEBUG_MODE";
constexpr char kPortText[] = "port=56312 56322 56342";
constexpr char kBuildTime[] = "Nov  7 2023 16:35:58";
constexpr char kSourceTime[] = "2023-06-29 14:06:31 +0800";
constexpr char kBanner[] =
    "*************************************Kelvane*********************************";

std::atomic<bool> gStopFlag{false};
std::atomic<bool> gLogState{false};

struct ServiceState {
    std::string copyPath;
    std::string executePath;
    pid_t processId = 0;
    std::array<int, 3> ports{};
    std::array<MHD_Daemon*, 6> listeners{};
};

ServiceState gService;

void onStopSignal(int) {
    gStopFlag.store(true);
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A peer that goes away mid-reply must not end the service.
    signal(SIGPIPE, SIG_IGN);
}

void logToggleLoop(std::unique_ptr<qo::platform::NamedEvent> event) {
    for (;;) {
        if (!event->wait(-1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!gLogState.load()) {
            setLog(kModuleName);
            gLogState.store(true);
        } else {
            logNormal("Log state: ", "Disable");
            clearLogEnabled();
            QoLogReset();
            QoLogReopenMutex();
            gLogState.store(false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool parsePorts(std::array<int, 3>& ports) {
    return sscanf(kPortText, "port=%d %d %d", &ports[0], &ports[1], &ports[2]) == 3;
}

void logStartBanner(const char* argument) {
    if (gLogState.load())
        logRawLine(kBanner);
    logNormal("Execute setting: ", kEditionText);
    logNormal("Compile time: ", kBuildTime);
    logNormal("Git time: ", kSourceTime);
    if (argument && argument[0] && strcmp(argument, "0") != 0) {
        logSeparatorLine();
        logWarning("Detected Kelvane crash", "");
        logSeparatorLine();
    }
    if (std::uint32_t flags = getOSFlags()) {
        char* name = getOSName();
        std::string environment =
            std::string(name ? name : "") + ((flags & KELVANE_OS_64BIT) ? " 64 bit" : " 32 bit");
        free(name);
        logNormal("Environment: ", environment.c_str());
    }
}

// Starts a listener per free port and address family; returns how many run.
int startListeners(const ServerIdentity& identity) {
    std::string priorities = buildTlsPriorities();
    int started = 0;
    for (size_t i = 0; i < gService.ports.size(); ++i) {
        gService.listeners[2 * i] =
            startListener(AddressFamily::IPv4, gService.ports[i], identity.certificatePem,
                          identity.keyPem.c_str(), priorities);
        gService.listeners[2 * i + 1] =
            startListener(AddressFamily::IPv6, gService.ports[i], identity.certificatePem,
                          identity.keyPem.c_str(), priorities);
        started +=
            (gService.listeners[2 * i] != nullptr) + (gService.listeners[2 * i + 1] != nullptr);
    }
    return started;
}

void stopListeners() {
    for (MHD_Daemon*& listener : gService.listeners) {
        stopListener(listener);
        listener = nullptr;
    }
}

void startLogToggle() {
    int error = 0;
    auto event = qo::platform::NamedEvent::open(kDebugEventName, &error);
    if (!event) {
        logErrorInt("Kelvane debugStatusUpdateEvent init failed. ", error);
        return;
    }
    std::thread(logToggleLoop, std::move(event)).detach();
}

// Makes this process the user's one gateway, or says why not on standard
// error (nothing is logged yet: the log files are shared with the running
// instance). Returns 0 when this process may go on, else its exit code.
int becomeTheOnlyInstance() {
    // Never destroyed: the kernel lets go of the lock once the process has
    // ended, after the last static destructor that may still remove files.
    static auto& instance = *new qo::platform::InstanceLock(kModuleName);
    switch (instance.acquire()) {
    case qo::platform::InstanceLock::Result::Acquired:
        return 0;
    case qo::platform::InstanceLock::Result::HeldElsewhere:
        fprintf(stderr, "%s is already running for this user (lock %s)\n", kModuleName,
                instance.path().c_str());
        return kExitAlreadyRunning;
    case qo::platform::InstanceLock::Result::Failed:
        break;
    }
    int error = errno;
    fprintf(stderr, "%s cannot take its instance lock %s: %s\n", kModuleName,
            instance.path().empty() ? "(no private runtime folder)" : instance.path().c_str(),
            strerror(error));
    return kExitInstanceLockUnavailable;
}

} // namespace

void finalRelease() {
    gStopFlag.store(true);
}

int serviceMain(const char* argument) {
    // A running gateway lives on files in the data folder (its adapter
    // copies, its HTTPS identity): a second start must not touch one of them.
    if (int refused = becomeTheOnlyInstance())
        return refused;
    installSignalHandlers();
    // Crash dumps are installed here once the crash handler exists.

    gService.copyPath = getCopyPath();
    if (gService.copyPath.empty()) {
        logError("Extract copy path: ", "Fail");
        return 0;
    }
    gLogState.store(setLog(kModuleName));
    logStartBanner(argument);

    gService.processId = getpid();
    registerFinalFunction(finalRelease);

    gService.executePath = getProgramFolder();
    if (gService.executePath.empty()) {
        logError("Extract execute path: ", "Fail");
        return 0;
    }
    logNormal("CopyPath: ", gService.copyPath.c_str());
    logNormal("Execute path: ", gService.executePath.c_str());

    if (!parsePorts(gService.ports))
        return 0;
    std::string supported = std::to_string(gService.ports[0]) + " " +
                            std::to_string(gService.ports[1]) + " " +
                            std::to_string(gService.ports[2]);
    logNormal("Support port: ", supported.c_str());

    startIPCReceiver(kChannelName);
    initSessionTable();
    logNormal("Kelvane Version: ", kServiceVersion);

    int started = 0;
    {
        // Linux is not Windows XP: the ECDSA certificate serves every start.
        std::string folder = identityFolder(gService.copyPath);
        ServerIdentity identity;
        if (!ensureHttpsIdentity(folder) ||
            !loadServerIdentity(folder, ServerKeyKind::Ecdsa, identity)) {
            KELVANE_REPORT_MEMORY();
            return 0;
        }
        started = startListeners(identity);
        // The key leaves memory here: the listeners hold their own copies.
    }
    logNormal("HTTPS Mode", "");

    if (started == 0) {
        logWarning("MZTKelvane initialization: ", "Fail");
        return 0;
    }
    logNormal("MZTKelvane initialization: ", "Success");

    startLogToggle();
    logSeparatorLine();
    while (!gStopFlag.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    stopListeners();
    return 0;
}

} // namespace kelvane
