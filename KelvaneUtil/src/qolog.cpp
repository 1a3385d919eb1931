// QoLog: the process-wide log state, the choice of the dated file and the
// writing of one line under the machine-wide log mutex.
#include "kelvane/qolog.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/digits.h"
#include "platform/folders.h"
#include "platform/named_mutex.h"
#include "platform/unique_fd.h"

namespace {

// Buffer sizes for the log path and the ini values; every path built here, dated names included,
// is cut to LOG_PATH_CAPACITY - 1 characters.
enum : int { LOG_PATH_CAPACITY = 128, MAX_SIZE_CAPACITY = 64, LEVEL_CAPACITY = 16 };

// One name shared by all processes that write the log, so their lines are written one at a time.
const char* const kMutexName = "Global\\QoLog";
// Keys read from the caller's ini section by QoLogInit.
const char* const kLogFileKey = "Log File";
const char* const kMaxSizeKey = "Log MaxSize";
const char* const kLevelKey = "Log Level";

// Everything below is guarded by gLock. The lock is recursive so that a
// thread holding the log mutex through QoLogLockMutex can still write lines,
// and QoLogInit can write its "Log Enable" line while it sets up the state.
std::recursive_mutex gLock;
// Counts nested acquisitions: the named mutex is taken only by the outermost one and released only
// by the last release.
int gMutexDepth = 0;
std::unique_ptr<qo::platform::NamedMutex> gNamedMutex;
// While this is empty, writeLine writes nothing.
char gLogPath[LOG_PATH_CAPACITY] = "";
// ensureDefaultPath fills the path from the user temp folder once, while this is true.
bool gDefaultPathPending = true;
// Zero or below turns off rotation by size.
int gMaxSize = 0;
bool gInitialised = false;
// Only grows while the day's files are over the size limit; QoLogResetRotationIndex sets it back
// to zero.
int gRotationIndex = 0;

// Read without the lock: the tagged writers test it on every line.
std::atomic<int> gLevel{0};

// snprintf always terminates and cuts text that does not fit; a null text gives an empty string.
void copyBounded(char* out, int capacity, const char* text) {
    if (out == nullptr || capacity <= 0)
        return;
    std::snprintf(out, static_cast<std::size_t>(capacity), "%s", text ? text : "");
}

// The flag is cleared first, so a missing temp folder is not looked up again and the path stays
// empty.
void ensureDefaultPath() {
    if (!gDefaultPathPending)
        return;
    gDefaultPathPending = false;
    std::string folder = qo::platform::userTempFolder();
    if (folder.empty())
        gLogPath[0] = '\0';
    else
        copyBounded(gLogPath, LOG_PATH_CAPACITY, (folder + "/QoLog.log").c_str());
}

// gLock is taken before the depth changes, which keeps the counter consistent across threads; the
// named mutex object is created here on first use.
void acquireLogMutex() {
    gLock.lock();
    if (gMutexDepth++ == 0) {
        if (!gNamedMutex)
            gNamedMutex = std::make_unique<qo::platform::NamedMutex>(kMutexName);
        // Without the lock file the line is still written: only the ordering
        // against other processes is lost (and release checks held()).
        (void)gNamedMutex->lock(-1);
    }
}

// gLock is unlocked on every call, matching the lock in acquireLogMutex; the named mutex is
// unlocked only at depth zero and only if its lock succeeded.
void releaseLogMutex() {
    if (--gMutexDepth == 0 && gNamedMutex && gNamedMutex->held())
        gNamedMutex->unlock();
    gLock.unlock();
}

// Only the tag is chosen here; whether the line is written was already decided against gLevel.
const char* levelTag(int level) {
    switch (level) {
    case QOLOG_FATAL:
        return "[FATAL]";
    case QOLOG_ERROR:
        return "[ERROR]";
    case QOLOG_WARN:
        return "[WARN ]";
    case QOLOG_INFO:
        return "[INFO ]";
    case QOLOG_DEBUG:
        return "[DEBUG]";
    default:
        // Levels above 5 only widen what is written; they read as debug lines.
        return level > QOLOG_DEBUG ? "[DEBUG]" : "";
    }
}

// strtol skips leading spaces and stops at the first non-digit, so "12kb" gives 12 and text
// without digits gives 0; large values clamp, so "99999999999" gives INT_MAX.
int readLeadingInt(const char* text) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text)
        return 0;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

struct LocalNow {
    struct tm tm;
    unsigned long milliseconds;
};

// localtime_r fills the caller's tm rather than shared storage; the milliseconds are the truncated
// nanoseconds, 0 to 999.
LocalNow localNow() {
    LocalNow now{};
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t seconds = ts.tv_sec;
    localtime_r(&seconds, &now.tm);
    now.milliseconds = static_cast<unsigned long>(ts.tv_nsec / 1000000);
    return now;
}

// Applies the rotation rule to the current state; the caller holds gLock.
void chooseFile(const LocalNow& now, char (&name)[LOG_PATH_CAPACITY]) {
    // struct tm counts years from 1900 and months from 0, so these add the offsets back.
    int year = now.tm.tm_year + 1900;
    int month = now.tm.tm_mon + 1;
    int day = now.tm.tm_mday;
    QoLogChooseFileName(gLogPath, gRotationIndex, year, month, day, name, LOG_PATH_CAPACITY);
    // Starts at the current index and moves on while the chosen file exists and is larger than
    // gMaxSize. With gMaxSize 1000 and a 1500-byte index-0 file, index 1 is tried; if that file is
    // missing or at most 1000 bytes, it is used. The index is kept, so the next line starts there.
    while (gMaxSize > 0 && gRotationIndex < INT_MAX) {
        struct stat st {};
        if (stat(name, &st) != 0 || st.st_size <= static_cast<off_t>(gMaxSize))
            break;
        char next[LOG_PATH_CAPACITY];
        QoLogChooseFileName(gLogPath, gRotationIndex + 1, year, month, day, next, sizeof next);
        // A name cut at 127 characters may lose the index: the same name again
        // would never end the search.
        if (std::strcmp(next, name) == 0)
            break;
        ++gRotationIndex;
        std::memcpy(name, next, sizeof next);
    }
}

// After a partial write, the loop continues from the first unwritten byte; any error other than
// EINTR drops the rest of the line.
void writeWhole(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// A va_list can be used once, so a copy measures the length first and the original then fills a
// buffer of exactly that size. The caller frees the result.
char* formatHeap(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0)
        return nullptr;
    char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(needed) + 1));
    if (text == nullptr)
        return nullptr;
    std::vsnprintf(text, static_cast<std::size_t>(needed) + 1, format, args);
    return text;
}

// The time is taken under the mutex so that lines of all writers stand in
// the file in the order of their time stamps.
void writeLine(int level, const char* body) {
    // A line reads "date time.mmm [TAG] [pid-tid] body" and ends in a newline. pid and tid are
    // taken modulo 100000 and padded to five digits, so pid 1234567 prints as 34567.
    std::size_t bodyLength = std::strlen(body);
    acquireLogMutex();
    ensureDefaultPath();
    LocalNow now = localNow();
    char head[160];
    int headLength =
        std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d.%03lu %s [%05lu-%05lu] ",
                      now.tm.tm_year + 1900, now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_hour,
                      now.tm.tm_min, now.tm.tm_sec, now.milliseconds, levelTag(level),
                      static_cast<unsigned long>(getpid()) % 100000UL,
                      static_cast<unsigned long>(gettid()) % 100000UL);
    std::size_t headSize = headLength > 0 ? static_cast<std::size_t>(headLength) : 0;
    char* line = static_cast<char*>(std::malloc(headSize + bodyLength + 1));
    // With an empty path or a failed allocation no file is touched, but the mutex is still
    // released below.
    if (gLogPath[0] != '\0' && line != nullptr) {
        std::memcpy(line, head, headSize);
        std::memcpy(line + headSize, body, bodyLength);
        line[headSize + bodyLength] = '\n';
        char file[LOG_PATH_CAPACITY];
        chooseFile(now, file);
        const qo::platform::UniqueFd fd(
            open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid())
            writeWhole(fd.get(), line, headSize + bodyLength + 1);
    }
    std::free(line);
    releaseLogMutex();
}

// A name with neither '/' nor '\\' is searched for in standard folders; any other path is used as
// given.
bool isBareName(const char* path) {
    return std::strchr(path, '/') == nullptr && std::strchr(path, '\\') == nullptr;
}

} // namespace

// Returns -1 when already initialised, QOLOG_INI_NO_KEY for null arguments, and otherwise the
// result of reading the level key. Only a readable level sets gInitialised, so a failed call can
// be repeated.
int QoLogInit(const char* section, const char* iniPath) {
    std::lock_guard<std::recursive_mutex> guard(gLock);
    if (gInitialised)
        return -1;
    if (section == nullptr || iniPath == nullptr)
        return QOLOG_INI_NO_KEY;

    std::string path = iniPath;
    // The system settings folder is tried first, then the home folder; each counts only if it has
    // a Log File key. If neither does, the temp folder path is used unchecked.
    if (isBareName(iniPath)) {
        char probe[LOG_PATH_CAPACITY];
        std::string candidate = qo::platform::systemSettingsFolder() + "/" + iniPath;
        if (QoLogReadIniValue(section, kLogFileKey, probe, sizeof probe, candidate.c_str()) != 0) {
            candidate = qo::platform::homeFolder() + "/" + iniPath;
            if (QoLogReadIniValue(section, kLogFileKey, probe, sizeof probe, candidate.c_str()) !=
                0)
                candidate = qo::platform::userTempFolder() + "/" + iniPath;
        }
        path = candidate;
    }

    char value[LOG_PATH_CAPACITY];
    if (QoLogReadIniValue(section, kLogFileKey, value, LOG_PATH_CAPACITY, path.c_str()) == 0) {
        copyBounded(gLogPath, LOG_PATH_CAPACITY, value);
        gDefaultPathPending = false;
    } else {
        gDefaultPathPending = true;
        ensureDefaultPath();
    }

    char sizeText[MAX_SIZE_CAPACITY];
    // A missing or non-numeric size gives 0, so no rotation.
    gMaxSize =
        QoLogReadIniValue(section, kMaxSizeKey, sizeText, MAX_SIZE_CAPACITY, path.c_str()) == 0
            ? readLeadingInt(sizeText)
            : 0;

    int result;
    char levelText[LEVEL_CAPACITY];
    int code = QoLogReadIniValue(section, kLevelKey, levelText, LEVEL_CAPACITY, path.c_str());
    // Without a level key, gLevel is 0 and the read's code is returned; lines at level 0 or below
    // still pass the check in QoLogPrintV.
    if (code != 0) {
        gLevel.store(0);
        result = code;
    } else {
        int level = readLeadingInt(levelText);
        gLevel.store(level);
        gInitialised = true;
        // This runs while gLock is held; because gLock is recursive, writeLine can take it again
        // from this thread.
        QoLogPrint(level, nullptr, "Log Enable '%s'", path.c_str());
        result = 0;
    }

    // Creating the named mutex now readies it for the first line; it is skipped while held, so the
    // holder keeps its own.
    if (!gNamedMutex && gMutexDepth == 0)
        gNamedMutex = std::make_unique<qo::platform::NamedMutex>(kMutexName);
    return result;
}

int QoLogPrintV(int level, const char* format, va_list args) {
    // gLevel is atomic, so this filter takes no lock; -2 reports a filtered line.
    if (level > gLevel.load())
        return -2;
    if (format == nullptr)
        return 0;
    char* body = formatHeap(format, args);
    if (body == nullptr)
        return 0;
    writeLine(level, body);
    std::free(body);
    return 0;
}

int QoLogPrint(int level, void* /*unused*/, const char* format, ...) {
    // Checked before va_start, so a filtered line costs no formatting.
    if (level > gLevel.load())
        return -2;
    va_list args;
    va_start(args, format);
    int result = QoLogPrintV(level, format, args);
    va_end(args);
    return result;
}

void QoLogHexDump(int level, const char* source, int line, const char* function, const char* label,
                  const unsigned char* bytes, int length) {
    if (level > gLevel.load())
        return;
    std::string hex;
    if (bytes != nullptr && length > 0)
        hex = qo::platform::upperHex(bytes, static_cast<std::size_t>(length));
    // The line holds source, line number, function, label, length and the bytes in upper-case hex;
    // null bytes or a length of 0 or less leave the hex field empty.
    QoLogPrint(level, nullptr, "%s %d %s %s %d %s", source ? source : "", line,
               function ? function : "", label ? label : "", length, hex.c_str());
}

int QoLogLevel() {
    return gLevel.load();
}

// Lets QoLogInit run again; the path, size limit and named mutex stay as they are.
void QoLogReset() {
    std::lock_guard<std::recursive_mutex> guard(gLock);
    gInitialised = false;
    gLevel.store(0);
}

void QoLogResetRotationIndex() {
    std::lock_guard<std::recursive_mutex> guard(gLock);
    gRotationIndex = 0;
}

void QoLogReopenMutex() {
    std::lock_guard<std::recursive_mutex> guard(gLock);
    // A held mutex stays with its holder; the next acquisition after it is
    // released uses the new one.
    if (gMutexDepth == 0)
        gNamedMutex = std::make_unique<qo::platform::NamedMutex>(kMutexName);
}

void QoLogLockMutex() {
    acquireLogMutex();
}

// try_lock succeeds when this thread already holds gLock or when no thread does. In the second
// case the depth is 0 and nothing is released.
void QoLogUnlockMutex() {
    // An unlock without a matching lock would release another thread's hold.
    if (!gLock.try_lock())
        return;
    bool heldHere = gMutexDepth > 0;
    gLock.unlock();
    if (heldHere)
        releaseLogMutex();
}

// Inserts "_<yyyymmdd>", plus "_<index>" from index 1 on, before the last dot: "/tmp/QoLog.log" at
// index 2 gives "/tmp/QoLog_<yyyymmdd>_2.log". A path without a dot gets the suffix at the end.
void QoLogChooseFileName(const char* logPath, int rotationIndex, int year, int month, int day,
                         char* out, int capacity) {
    if (out == nullptr || capacity <= 0)
        return;
    out[0] = '\0';
    if (logPath == nullptr)
        return;
    std::string path = logPath;
    char dated[64];
    std::string name;
    if (rotationIndex > 0)
        std::snprintf(dated, sizeof dated, "_%04d%02d%02d_%d", year, month, day, rotationIndex);
    else
        std::snprintf(dated, sizeof dated, "_%04d%02d%02d", year, month, day);
    std::size_t dot = path.rfind('.');
    if (dot != std::string::npos)
        name = path.substr(0, dot) + dated + path.substr(dot);
    else
        name = path + dated;
    // This cut at 127 characters is why chooseFile compares consecutive names.
    if (name.size() > LOG_PATH_CAPACITY - 1)
        name.resize(LOG_PATH_CAPACITY - 1);
    copyBounded(out, capacity, name.c_str());
}

// Returns the length of the name written, or 0 when not initialised or without a path. The name
// follows the same rotation rule as the next line, so this call can advance gRotationIndex.
int QoLogCurrentFile(char* out, int capacity) {
    if (out == nullptr || capacity <= 0)
        return 0;
    out[0] = '\0';
    std::lock_guard<std::recursive_mutex> guard(gLock);
    if (!gInitialised || gLogPath[0] == '\0')
        return 0;
    char file[LOG_PATH_CAPACITY];
    chooseFile(localNow(), file);
    copyBounded(out, capacity, file);
    return static_cast<int>(std::strlen(out));
}
