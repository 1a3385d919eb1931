// Randomness, paths, child processes, per-user mutexes and the system probes.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "platform/folders.h"
#include "platform/named_mutex.h"
#include "platform/os_info.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "platform/random.h"

// Owns one named mutex. tryUserMutex creates it locked, and releaseUserMutex unlocks and deletes
// it.
struct UserMutexHandle {
    explicit UserMutexHandle(const std::string& name) : mutex(name) {}
    qo::platform::NamedMutex mutex;
};

namespace {

const char* const kSuicideInstruction = "KelvaneInstruction_Suicide";
// Each round of endProgramByName waits up to 30 checks 100 ms apart, about 3 s.
constexpr auto kEndPollInterval = std::chrono::milliseconds(100);
constexpr int kEndPollChecks = 30;

std::string resolveProgram(const char* program) {
    // Absolute paths are used unchanged; anything else is resolved through programPath. Callers
    // must already have rejected null or empty names.
    if (program[0] == '/')
        return program;
    return qo::platform::programPath(program);
}

// Builds a space-joined line used only for logging; arguments are not quoted.
std::string commandText(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const std::string& arg : args) {
        text.push_back(' ');
        text.append(arg);
    }
    return text;
}

bool anyRunning(const char* name) {
    return !qo::platform::findProcessesByName(name, false).empty();
}

void killAllNamed(const char* name) {
    for (pid_t pid : qo::platform::findProcessesByName(name, false))
        qo::platform::killProcess(pid);
}

// The format attribute lets the compiler check the arguments against the pattern.
__attribute__((format(printf, 1, 2))) std::string formatText(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list copy;
    // The first vsnprintf consumes a va_list, so it works on a copy and the second call still gets
    // fresh arguments.
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    std::string text;
    // needed excludes the NUL, so passing size() + 1 lets vsnprintf write its terminator into the
    // string's own terminator slot. On an encoding error or an empty result the string stays
    // empty.
    if (needed > 0) {
        text.resize(static_cast<std::size_t>(needed));
        std::vsnprintf(text.data(), text.size() + 1, pattern, args);
    }
    va_end(args);
    return text;
}

} // namespace

// ---- Randomness -------------------------------------------------------------

char* makeRandomId() {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char bytes[8];
    if (!qo::platform::randomBytes(bytes, sizeof bytes)) {
        logError("Random identifier: ", "no random source");
        return nullptr;
    }
    char id[9];
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        id[i] = alphabet[bytes[i] % 36];
    id[8] = '\0';
    char* result = static_cast<char*>(std::malloc(13));
    if (result == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    std::snprintf(result, 13, "%s_SID", id);
    return result;
}

// ---- Paths and files --------------------------------------------------------

std::string getUserTempPath() {
    // Empty when the folder is unknown. Otherwise the path ends in "/" so a file name can be
    // appended directly.
    std::string folder = qo::platform::userTempFolder();
    if (folder.empty())
        return std::string();
    return folder + "/";
}

std::string getProgramFolder() {
    return qo::platform::programFolder();
}

std::string getCopyPath() {
    std::string folder = qo::platform::dataFolder();
    // The failure is logged, but it still comes back as an empty string that callers must check.
    if (folder.empty())
        logError("Get copy path: ", "Fail");
    return folder;
}

bool isFilePresent(const char* path) {
    kelvane_return_val_if_null(path, "inputPath", false);
    struct stat st {};
    if (stat(path, &st) != 0)
        return !(errno == ENOENT || errno == ENOTDIR);
    return !S_ISDIR(st.st_mode);
}

// ---- Child processes --------------------------------------------------------

int hideWaitCommand(const char* program, const std::vector<std::string>& args) {
    if (program == nullptr || program[0] == '\0') {
        KELVANE_REPORT_NULL("inputCommand");
        return -1;
    }
    // -1 marks a null or empty program; any other value comes from runHiddenAndWait.
    return qo::platform::runHiddenAndWait(resolveProgram(program), args);
}

bool hideNOWaitCommand(const char* program, const std::vector<std::string>& args) {
    if (program == nullptr || program[0] == '\0') {
        KELVANE_REPORT_NULL("inputCommand");
        return false;
    }
    std::string path = resolveProgram(program);
    logNormal("hideNOWaitCommand: ", commandText(path, args).c_str());
    // Starting counts as success only when startHidden returns a positive value, and the process
    // is not waited for.
    return qo::platform::startHidden(path, args) > 0;
}

bool startWorkerHidden() {
    // The name is relative, so it is resolved through programPath.
    return hideNOWaitCommand("MZTKelvaneWorker.exe", {"-start"});
}

bool isProcessRunning(const char* name) {
    kelvane_return_val_if_null(name, "inputName", false);
    return !qo::platform::findProcessesByName(name, true).empty();
}

bool endProgramByName(const char* name, const char* callerName) {
    kelvane_return_val_if_null(name, "inputTo", false);
    const char* caller = callerName != nullptr ? callerName : "";
    std::string callerTag = formatText("[%s] ", caller);

    // A program that did not get the request to end is killed just below.
    (void)sendKelvaneMessage(name, kSuicideInstruction);
    killAllNamed(name);

    bool ended = false;
    // Checks run at 0 through 30, with a 100 ms sleep between them but none after the last. This
    // round therefore ends within about 3 s.
    for (int check = 0; check <= kEndPollChecks; ++check) {
        if (!anyRunning(name)) {
            ended = true;
            logNormal(callerTag.c_str(), formatText("%s kill %s success", caller, name).c_str());
            break;
        }
        if (check < kEndPollChecks)
            std::this_thread::sleep_for(kEndPollInterval);
    }

    if (!ended) {
        logError(callerTag.c_str(), formatText("%s kill %s fail", caller, name).c_str());
        logNormal(callerTag.c_str(), "Start command kill mode");
        // The second round is the same forced kill again, by name, without a
        // command interpreter or an outside program.
        logNormal("Command: ", formatText("SIGKILL %s", name).c_str());
        killAllNamed(name);
        std::string waitTag = formatText("[%s] Wait for %s shutdown: ", caller, name);
        // Here the sleep comes first, giving the second kill 100 ms before the first check. Each
        // check number is logged.
        for (int check = 1; check <= kEndPollChecks; ++check) {
            std::this_thread::sleep_for(kEndPollInterval);
            logNormalInt(waitTag.c_str(), check);
            if (!anyRunning(name)) {
                ended = true;
                break;
            }
        }
    }

    // The final state is logged only when logging is on; the return value does not depend on it.
    if (isLogEnabled()) {
        std::string stateTag = formatText("[%s] kill %s shutdown state: ", caller, name);
        if (ended)
            logNormal(stateTag.c_str(), "Success");
        else
            logError(stateTag.c_str(), "Fail");
    }
    return ended;
}

// ---- Per-user mutexes -------------------------------------------------------

UserMutexHandle* tryUserMutex(const char* name, int timeoutMs) {
    kelvane_return_val_if_null(name, "inputName", nullptr);
    // The user name prefix keeps the mutexes of different users apart, so a name excludes only
    // processes of the same user.
    std::string fullName = qo::platform::userName() + "_" + name;
    std::unique_ptr<UserMutexHandle> handle;
    // Any exception, whether from the allocation or from the NamedMutex constructor, is reported
    // as a memory failure.
    try {
        handle = std::make_unique<UserMutexHandle>(fullName);
    } catch (...) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    // On timeout the unique_ptr deletes the handle. On success ownership passes to the caller, who
    // must hand it to releaseUserMutex.
    if (!handle->mutex.lock(timeoutMs))
        return nullptr;
    return handle.release();
}

void releaseUserMutex(UserMutexHandle* handle) {
    if (handle == nullptr)
        return;
    // Unlocks only a mutex that is held, and deletes the handle either way.
    if (handle->mutex.held())
        handle->mutex.unlock();
    delete handle;
}

// ---- Network and system -----------------------------------------------------

bool isPortInUse(int port, bool ipv6) {
    return qo::platform::isLoopbackPortInUse(port, ipv6);
}

std::uint32_t getOSFlags() {
    // The result always has the Linux bit plus exactly one of the 64-bit and x86 bits.
    return KELVANE_OS_LINUX | (qo::platform::is64BitMachine() ? KELVANE_OS_64BIT : KELVANE_OS_X86);
}

char* getOSName() {
    static const struct {
        std::uint32_t bit;
        const char* name;
    } table[] = {
        {0x1, "WindowsXP"},           {0x2, "WindowsXPx64"},         {0x4, "WindowsServer2003"},
        {0x8, "WindowsHomeServer"},   {0x10, "WindowsServer2003R2"}, {0x20, "WindowsVista"},
        {0x40, "WindowsServer2008"},  {0x80, "WindowsServer2008R2"}, {0x100, "Windows7"},
        {0x200, "WindowsServer2012"}, {0x400, "Windows8"},           {0x800, "WindowsServer2012R2"},
        {0x1000, "Windows8.1"},       {0x2000, "WindowsServer2016"}, {0x4000, "Windows10"},
        {0x8000, "Windows11"},
    };
    // Rows are tested in order and the first bit set in the flags picks the name. Failing that,
    // the Linux bit adds the kernel release when one is known. The result is a copyText allocation
    // that the caller frees.
    std::uint32_t flags = getOSFlags();
    for (const auto& row : table) {
        if ((flags & row.bit) != 0)
            return copyText(row.name);
    }
    if ((flags & KELVANE_OS_LINUX) != 0) {
        std::string release = qo::platform::kernelRelease();
        std::string name = release.empty() ? std::string("Linux") : "Linux " + release;
        return copyText(name.c_str());
    }
    return copyText("UnknowOS");
}

void installStopSignals(void (*onStop)(int)) {
    // The struct is zeroed, so sa_flags lacks SA_RESTART, and blocking calls interrupted by
    // SIGTERM or SIGINT can fail with EINTR. The empty mask blocks no further signals while the
    // handler runs.
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Ignoring SIGPIPE turns a write to a closed pipe or socket into an EPIPE error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
}
