#include "service_main.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <microhttpd.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "front_end.h"
#include "kelvane/desktop_session.h"
#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/qolog.h"
#include "kelvane/status_codes.h"
#include "kelvane/tools.h"
#include "kelvane_dialog/launcher.h"
#include "kelvane_https/browser_trust.h"
#include "kelvane_https/https_identity.h"
#include "kelvane_session/dispatch.h"
#include "mztqocapi/imztqocapinqd.h"
#include "platform/com.h"
#include "platform/crash_dump.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/named_event.h"
#include "platform/registry.h"

namespace kelvane {

namespace {

constexpr char kModuleName[] = "MZTKelvane";
constexpr char kChannelName[] = "MZTKelvane.exe";
constexpr std::uint32_t kCrashDumpLimit = 3;
constexpr char kDebugEventName[] = "MZTKelvane_DEBUG_MODE";
constexpr char kPortText[] = "port=56312 56322 56342";
constexpr char kBuildTime[] = "Nov  7 2023 16:35:58";
constexpr char kSourceTime[] = "2023-06-29 14:06:31 +0800";
// The crypto component beside the adapter, relative to the program folder.
constexpr char kComponentLibrary[] = "/MZT/MZTQoCAPIATLNQD.so";
constexpr char kBanner[] =
    "*************************************Kelvane*********************************";

std::atomic<bool> gStopFlag{false};
// Set by SIGTERM and SIGINT; the main loop then runs the final release,
// which a signal handler cannot.
std::atomic<bool> gStopSignal{false};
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
    gStopSignal.store(true);
}

void installCrashHandler() {
    const std::string data = qo::platform::dataFolder();
    if (data.empty())
        return;
    try {
        qo::platform::forensic::installCrashDumps(data + "/dumps", kModuleName, kCrashDumpLimit);
    } catch (const std::exception& error) {
        // The gateway serves without dumps rather than not at all.
        fprintf(stderr, "%s: crash dumps are off: %s\n", kModuleName, error.what());
    }
}

// Adapter libraries left directly in the data folder: removed by name,
// without following a link and without a shell.
void removeDataFolderLibraries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const int fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".so") != 0)
            continue;
        struct stat info {};
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
            continue;
        if (unlinkat(fd, entry->d_name, 0) != 0)
            logWarning("[KelvaneFinal] cannot delete ", entry->d_name);
    }
    closedir(dir);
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

constexpr char kUsage[] =
    "Usage: MZTKelvane [--help | --version | 0 | 1]\n"
    "\n"
    "The local signing gateway. Web pages of the browser send it requests over\n"
    "HTTPS on 127.0.0.1 and ::1, ports 56312 56322 56342; it runs in the\n"
    "foreground until Ctrl+C or SIGTERM. One gateway runs per user.\n"
    "\n"
    "At its first start it makes a certificate authority of its own\n"
    "($XDG_DATA_HOME/MZTKelvane/https/authority.pem) and adds it, as\n"
    "\"MZTKelvane authority\", to the certificate databases of Chromium and Chrome\n"
    "(~/.pki/nssdb, $XDG_DATA_HOME/pki/nssdb) and of each Firefox profile; it\n"
    "does so again whenever the authority is replaced.\n"
    "\n"
    "  0, 1       1 notes in the log that the previous run crashed\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Sites that may use it: MZTKelvaneSites. Logging: MZTKelvaneSites log on.\n"
    "\n"
    "Exit status: 0 stopped; 2 unknown option; 3 already running for this user;\n"
    "4 the instance lock cannot be opened; 5 every port is taken; 6 the HTTPS\n"
    "identity cannot be made; 7 the data or program folder is unusable.\n";

// Dialogs (site consent, certificate choice, PIN) need a desktop session.
void warnWithoutDisplay() {
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if ((x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0'))
        return;
    fprintf(stderr,
            "%s: warning: neither DISPLAY nor WAYLAND_DISPLAY is set, so no dialog can "
            "be shown: a new site is refused (result %d) and signing that needs a "
            "dialog fails\n",
            kModuleName, static_cast<int>(kResultOriginNotAsked));
    logWarning("No display for dialogs: ", "neither DISPLAY nor WAYLAND_DISPLAY is set");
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

// The ports with at least one listener, separated by spaces.
std::string servedPorts() {
    std::string ports;
    for (size_t i = 0; i < gService.ports.size(); ++i) {
        if (gService.listeners[2 * i] == nullptr && gService.listeners[2 * i + 1] == nullptr)
            continue;
        if (!ports.empty())
            ports += ' ';
        ports += std::to_string(gService.ports[i]);
    }
    return ports;
}

// Sets up the HTTPS identity and lets the browsers trust its authority.
// False (said on standard error) when there is none to serve with.
bool prepareIdentity(const std::string& folder, ServerIdentity& identity) {
    bool newAuthority = false;
    if (!ensureHttpsIdentity(folder, &newAuthority) ||
        !loadServerIdentity(folder, ServerKeyKind::Ecdsa, identity)) {
        fprintf(stderr, "%s: cannot make or read the HTTPS identity in %s\n", kModuleName,
                folder.c_str());
        return false;
    }
    const std::string authority = folder + "/" + kAuthorityCertFile;
    if (newAuthority)
        fprintf(stderr, "%s: made a new certificate authority %s\n", kModuleName,
                authority.c_str());
    // Also on a start without a new authority: a browser profile made since
    // the last start, or a database a user reset, learns it too; one that
    // already trusts it is left alone.
    trustAuthorityInBrowsers(authority);
    return true;
}

// A user's first start registers the component as the installer does on
// Windows, through the same export the register program runs, so that an
// installed package serves without a step of the user's own. A registration
// that names a library still on disk is left alone (a developer may have
// registered another build); one whose library is gone would only answer
// 61905 and is replaced.
void registerComponentOnce(const std::string& programFolder) {
    using namespace qo::platform;
    const std::string key =
        "CLSID\\" + guidToString(mztqocapi::kCLSID_MZTQoCAPINQD) + "\\InprocServer32";
    RegValue server;
    const bool registered = regGetValue(Hive::ClassesRoot, key, "", server) == RegStatus::Ok &&
                            server.type == RegValue::Type::String && !server.text.empty();
    if (registered && access(server.text.c_str(), F_OK) == 0) {
        logNormal("Component registered: ", server.text.c_str());
        return;
    }
    const std::string library = programFolder + kComponentLibrary;
    if (registered)
        logWarning("Component registered at a missing library: ", server.text.c_str());
    const HRESULT hr = comRegisterServer(library);
    if (failed(hr)) {
        logErrorInt("Register component failed: ", hr);
        fprintf(stderr, "%s: cannot register the component %s (0x%08X): sessions answer 61905\n",
                kModuleName, library.c_str(), static_cast<unsigned>(hr));
        return;
    }
    logNormal("Registered component: ", library.c_str());
    fprintf(stderr, "%s: registered the component %s for this user\n", kModuleName,
            library.c_str());
}

} // namespace

bool answerCommandLine(const char* argument, int& exitCode) {
    exitCode = 0;
    if (argument == nullptr || argument[0] != '-')
        return false;
    if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
        fputs(kUsage, stdout);
        return true;
    }
    if (strcmp(argument, "--version") == 0) {
        printf("%s %s\n", kModuleName, kServiceVersion);
        return true;
    }
    fprintf(stderr, "%s: unknown option %s (see %s --help)\n", kModuleName, argument, kModuleName);
    exitCode = kExitUsage;
    return true;
}

void finalRelease() {
    // Two callers may meet here (a stop message and a signal, or both
    // message paths): the first releases, the others only wait for it.
    static std::mutex once;
    std::lock_guard<std::mutex> guard(once);
    logNormal("[KelvaneFinal] ", "Start release all adapters");
    stopServingAndRun([] { releaseAllSessions(); });
    if (!gService.copyPath.empty())
        removeDataFolderLibraries(gService.copyPath);
    logNormal("[KelvaneFinal] ", "Release adapters success");
    logNormal("[KelvaneFinal] ", "Ready to suicide");
    gStopFlag.store(true);
}

int serviceMain(const char* argument) {
    // A running gateway lives on files in the data folder (its adapter
    // copies, its HTTPS identity): a second start must not touch one of them.
    // A crash anywhere in the process (an adapter, the component) leaves a
    // dump, when support has made the dumps folder.
    installCrashHandler();
    if (int refused = becomeTheOnlyInstance())
        return refused;
    installStopSignals(onStopSignal);

    gService.copyPath = getCopyPath();
    if (gService.copyPath.empty()) {
        logError("Extract copy path: ", "Fail");
        fprintf(stderr, "%s: cannot make the data folder ($XDG_DATA_HOME/MZTKelvane)\n",
                kModuleName);
        return kExitNoFolder;
    }
    gLogState.store(setLog(kModuleName));
    logStartBanner(argument);

    gService.processId = getpid();
    registerFinalFunction(finalRelease);

    gService.executePath = getProgramFolder();
    if (gService.executePath.empty()) {
        logError("Extract execute path: ", "Fail");
        fprintf(stderr, "%s: cannot find its program folder\n", kModuleName);
        return kExitNoFolder;
    }
    logNormal("CopyPath: ", gService.copyPath.c_str());
    logNormal("Execute path: ", gService.executePath.c_str());
    registerComponentOnce(gService.executePath);

    if (!parsePorts(gService.ports))
        return kExitNoPortFree;
    std::string supported = std::to_string(gService.ports[0]) + " " +
                            std::to_string(gService.ports[1]) + " " +
                            std::to_string(gService.ports[2]);
    logNormal("Support port: ", supported.c_str());

    // The monitor and the worker stop the gateway by message; a receiver that
    // cannot take the channel (another gateway's) is logged where it starts,
    // and the gateway still serves and stops by signal.
    (void)startIPCReceiver(kChannelName);
    initSessionTable();
    logNormal("Kelvane Version: ", kServiceVersion);

    int started = 0;
    const std::string folder = identityFolder(gService.copyPath);
    {
        // Linux is not Windows XP: the ECDSA certificate serves every start.
        ServerIdentity identity;
        if (!prepareIdentity(folder, identity)) {
            KELVANE_REPORT_MEMORY();
            return kExitNoHttpsIdentity;
        }
        started = startListeners(identity);
        // The key leaves memory here: the listeners hold their own copies.
    }
    logNormal("HTTPS Mode", "");

    if (started == 0) {
        logWarning("MZTKelvane initialization: ", "Fail");
        fprintf(stderr,
                "%s: all ports %s are taken on 127.0.0.1 and ::1 by other programs: nothing to "
                "serve, exiting\n",
                kModuleName, supported.c_str());
        return kExitNoPortFree;
    }
    logNormal("MZTKelvane initialization: ", "Success");
    fprintf(stderr,
            "%s %s serves https://127.0.0.1 and https://[::1] on ports %s\n"
            "%s: certificate authority %s/%s\n"
            "%s: stop with Ctrl+C or kill %d\n",
            kModuleName, kServiceVersion, servedPorts().c_str(), kModuleName, folder.c_str(),
            kAuthorityCertFile, kModuleName, static_cast<int>(gService.processId));
    warnWithoutDisplay();

    startLogToggle();
    // Locking the desktop or leaving the seat ends the gateway (it registers
    // no sleep flag): its final release drops every session and with them
    // the keys they opened. Without a system bus it runs on.
    qo::platform::SessionWatcher sessionWatch;
    if (!sessionWatch.start(forwardSessionEvent))
        logWarning("Desktop session: ", "cannot follow the session; the gateway runs on");
    logSeparatorLine();
    while (!gStopFlag.load()) {
        if (gStopSignal.load()) {
            finalRelease();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // A dialog left open must not hold the stop: it is ended, its request
    // closed without a reply by the listeners' stop, and no worker is
    // waited for.
    if (int ended = kelvane::dialog::terminateRunningDialogs())
        logNormalInt("Stop: dialogs ended: ", ended);
    stopListeners();
    sessionWatch.stop();
    stopIPCReceiver();
    fprintf(stderr, "%s: stopped\n", kModuleName);
    return 0;
}

} // namespace kelvane
