#include "command.h"

#include <chrono>
#include <string_view>
#include <strings.h>
#include <thread>

#include "delete_path.h"
#include "exit_status.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "key_to_byte.h"
#include "monitor_control.h"
#include "root_certificates.h"
#include "uninstall_detect.h"
#include "watchdog.h"

namespace kelvane_worker {

namespace {

// "-start" to "-reset" of concurrent workers run one after the other: each
// try waits a little, and after the last one the command is dropped, so that
// a worker stuck behind a hung one does not wait for ever (about 7.7 s).
constexpr char kCommandLock[] = "KelvaneWorker";
constexpr int kLockTries = 11;
constexpr int kLockTryWaitMs = 200;
constexpr auto kLockPause = std::chrono::milliseconds(500);

enum class Switch {
    Start,
    Stop,
    Restart,
    MonitorStart,
    AllStop,
    Reset,
    UninstallDetect,
    Delete,
    KeyToByte,
    Watchdog,
    ImportRootCACert,
};

struct SwitchRule {
    const char* text;
    Switch which;
    // Exact switches are the whole command, compared ignoring case; prefix
    // switches are followed by their arguments and compared as written.
    bool prefix;
    bool commandLock;
};

// Checked in this order.
constexpr SwitchRule kSwitches[] = {
    {"-start", Switch::Start, false, true},
    {"-stop", Switch::Stop, false, true},
    {"-restart", Switch::Restart, false, true},
    {"-monitorstart", Switch::MonitorStart, false, true},
    {"-allstop", Switch::AllStop, false, true},
    {"-reset", Switch::Reset, false, true},
    {"-uninstalldetect", Switch::UninstallDetect, true, false},
    {"-delete", Switch::Delete, true, false},
    {"-KeyToByte", Switch::KeyToByte, true, false},
    {"-watchdog", Switch::Watchdog, false, false},
    {"-importRootCACert", Switch::ImportRootCACert, false, false},
};

bool matches(const SwitchRule& rule, const std::string& text) {
    if (!rule.prefix)
        return strcasecmp(text.c_str(), rule.text) == 0;
    // The switch is a word of its own: "-deleteall" is not "-delete".
    const std::string_view name(rule.text);
    return text.compare(0, name.size(), name) == 0 &&
           (text.size() == name.size() || text[name.size()] == ' ');
}

const SwitchRule* findSwitch(const std::string& text) {
    for (const SwitchRule& rule : kSwitches) {
        if (matches(rule, text))
            return &rule;
    }
    return nullptr;
}

// The text after the first space: a prefix switch's argument as the
// command line carries it.
std::string textAfterSwitch(const std::string& text) {
    const std::size_t space = text.find(' ');
    return space == std::string::npos ? std::string() : text.substr(space + 1);
}

UserMutexHandle* takeCommandLock() {
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (UserMutexHandle* held = tryUserMutex(kCommandLock, kLockTryWaitMs))
            return held;
        std::this_thread::sleep_for(kLockPause);
    }
    logNormal("", "Get mutex lock time out");
    return nullptr;
}

int runSwitch(Switch which, const Command& command, WorkerContext& context) {
    switch (which) {
    case Switch::Start:
        return startMonitorSwitch();
    case Switch::Stop:
        return stopMonitorSwitch();
    case Switch::Restart:
        return restartMonitorSwitch();
    case Switch::MonitorStart:
        return kExitDone;
    case Switch::AllStop:
        return stopAll(context) ? kExitDone : kExitFailed;
    case Switch::Reset:
        return resetAll(context);
    case Switch::UninstallDetect:
        return detectUninstall(textAfterSwitch(command.text), command.arguments, context);
    case Switch::Delete:
        return deleteCommandPath(textAfterSwitch(command.text), context);
    case Switch::KeyToByte:
        return keyToByteArray(textAfterSwitch(command.text));
    case Switch::Watchdog:
        return runWatchdog(context);
    case Switch::ImportRootCACert:
        return importRootCertificates();
    }
    return kExitUsage;
}

} // namespace

Command commandFromArguments(int argc, char** argv) {
    Command command;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            command.text.push_back(' ');
            command.arguments.emplace_back(argv[i]);
        }
        command.text.append(argv[i]);
    }
    return command;
}

int runCommand(const Command& command, WorkerContext& context) {
    const SwitchRule* rule = findSwitch(command.text);
    if (rule == nullptr) {
        logWarning("Command: ", "Unknown switch");
        return kExitUsage;
    }
    UserMutexHandle* lock = nullptr;
    if (rule->commandLock) {
        lock = takeCommandLock();
        if (lock == nullptr)
            return kExitBusy;
    }
    const int status = runSwitch(rule->which, command, context);
    releaseUserMutex(lock);
    return status;
}

} // namespace kelvane_worker
