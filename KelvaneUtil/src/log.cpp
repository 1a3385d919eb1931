// The tagged log writers of the common runtime on top of QoLog.
#include "kelvane/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kelvane/qolog.h"
#include "kelvane/tools.h"
#include "platform/folders.h"
#include "platform/log_sink.h"

namespace {

// snprintf in setLog cuts longer module names to 63 characters.
enum : int { LOG_PREFIX_CAPACITY = 64 };

const char* const kLogSection = "MZTKelvane";

// Starts false and becomes true only when setLog's QoLogInit succeeds; every writer below returns
// early while it is false.
std::atomic<bool> gLogEnabled{false};

// The prefix changes only while logging is off, but a writer that passed the
// flag test just before a debug-mode toggle may still be reading it.
std::mutex gPrefixLock;
char gLogPrefix[LOG_PREFIX_CAPACITY] = "";

// Splits on '/' only; a path without one is returned whole.
const char* sourceBaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void writeTagged(const char* tag, const char* message, const char* text) {
    char prefix[LOG_PREFIX_CAPACITY];
    {
        std::lock_guard<std::mutex> guard(gPrefixLock);
        // Copies the prefix under the lock so the print itself runs without holding it.
        std::memcpy(prefix, gLogPrefix, sizeof prefix);
    }
    // No space is put between message and text. For example, prefix "gw" gives "[gw][Normal] Log
    // state: Enable".
    QoLogPrint(QOLOG_DEBUG, nullptr, "[%s]%s %s%s", prefix, tag, message ? message : "",
               text ? text : "");
}

void writeTaggedInt(const char* tag, const char* message, int value) {
    char number[16];
    // 16 characters fit any 32-bit int, which needs at most 11 plus the NUL.
    std::snprintf(number, sizeof number, "%d", value);
    writeTagged(tag, message, number);
}

// The platform layer sits below this log; its lines arrive through the sink
// and keep their two parts.
void writePlatformLine(qo::platform::LogLevel level, const char* prefix, const char* text) {
    switch (level) {
    case qo::platform::LogLevel::Normal:
        logNormal(prefix, text);
        break;
    case qo::platform::LogLevel::Warning:
        logWarning(prefix, text);
        break;
    case qo::platform::LogLevel::Error:
        logError(prefix, text);
        break;
    }
}

} // namespace

bool setLog(const char* moduleName) {
    // Every program (and every adapter copy, which holds its own platform
    // layer) that starts this log also takes the platform's lines into it,
    // with their level and both parts.
    qo::platform::setLogSink(writePlatformLine);
    // A second call keeps the first call's prefix and settings but still installs the sink.
    if (gLogEnabled.load())
        return true;
    {
        std::lock_guard<std::mutex> guard(gPrefixLock);
        std::snprintf(gLogPrefix, sizeof gLogPrefix, "%s", moduleName ? moduleName : "");
    }

    std::string iniName = std::string(kLogSection) + ".ini";
    const std::string folders[] = {qo::platform::programFolder(),
                                   qo::platform::systemSettingsFolder(),
                                   qo::platform::userTempFolder()};
    int result = 0;
    bool found = false;
    // Tries the program folder, then the system settings folder, then the user temp folder; the
    // first present file wins.
    for (const std::string& folder : folders) {
        if (folder.empty())
            continue;
        std::string candidate = folder + "/" + iniName;
        if (isFilePresent(candidate.c_str())) {
            result = QoLogInit(kLogSection, candidate.c_str());
            found = true;
            break;
        }
    }
    if (!found)
        result = QoLogInit(kLogSection, iniName.c_str());

    // Printed straight through QoLogPrint, before the enabled flag is stored, so the writers' flag
    // check does not apply to it.
    QoLogPrint(QOLOG_DEBUG, nullptr, "%s %d %s Compile Time : %s %s", sourceBaseName(__FILE__),
               __LINE__, "setLog", __DATE__, __TIME__);

    // Logging is on only when QoLogInit returned 0.
    bool enabled = result == 0;
    gLogEnabled.store(enabled);
    if (enabled)
        logNormal("Log state: ", "Enable");
    return enabled;
}

bool isLogEnabled() {
    return gLogEnabled.load();
}

// Clears only the flag; the prefix and the platform sink stay as they are.
void clearLogEnabled() {
    gLogEnabled.store(false);
}

void logNormal(const char* message, const char* text) {
    if (!gLogEnabled.load())
        return;
    writeTagged("[Normal]", message, text);
}

void logNormalInt(const char* message, int value) {
    if (!gLogEnabled.load())
        return;
    writeTaggedInt("[Normal]", message, value);
}

void logNormalWide(const char* message, const char16_t* text) {
    if (!gLogEnabled.load())
        return;
    // A null text is logged as an empty text.
    char* utf8 = text != nullptr ? wideToUtf8(text) : nullptr;
    writeTagged("[Normal]", message, utf8);
    std::free(utf8);
}

void logWarning(const char* message, const char* text) {
    if (!gLogEnabled.load())
        return;
    writeTagged("[Warning]", message, text);
}

void logWarningInt(const char* message, int value) {
    if (!gLogEnabled.load())
        return;
    writeTaggedInt("[Warning]", message, value);
}

void logError(const char* message, const char* text) {
    if (!gLogEnabled.load())
        return;
    writeTagged("[Error]", message, text);
}

void logErrorInt(const char* message, int value) {
    if (!gLogEnabled.load())
        return;
    writeTaggedInt("[Error]", message, value);
}

void logRawLine(const char* text) {
    if (!gLogEnabled.load())
        return;
    QoLogPrint(QOLOG_DEBUG, nullptr, "%s", text ? text : "");
}

void logSeparatorLine() {
    if (!gLogEnabled.load())
        return;
    QoLogPrint(QOLOG_DEBUG, nullptr, "%s",
               "===============================================================================");
}
