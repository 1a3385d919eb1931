// QoLog: the small logging library under every deliverable. Off unless an
// ini file names a level; lines of all processes are serialised by the named
// mutex "Global\QoLog"; files are dated and rotate by size.
#pragma once

#include <cstdarg>

// Level tags written into each line.
enum QoLogLevelValue {
    QOLOG_NONE = 0,
    QOLOG_FATAL = 1,
    QOLOG_ERROR = 2,
    QOLOG_WARN = 3,
    QOLOG_INFO = 4,
    QOLOG_DEBUG = 5
};

// Ini reader codes.
enum QoLogIniStatus {
    QOLOG_INI_OK = 0,
    QOLOG_INI_NO_FILE = 101,
    QOLOG_INI_NO_SECTION = 102,
    QOLOG_INI_NO_KEY = 103,
    QOLOG_INI_TOO_LONG = 104
};

// 0 when the level was read; the ini reader's code (101..104); -1 when
// already initialised. A bare file name (no "/" or "\") is searched in the
// settings folder (/etc), then $HOME, then the user's temporary folder.
[[nodiscard]] int QoLogInit(const char* section, const char* iniPath);

// 0 when written or attempted; -2 when `level` is above the configured level.
int QoLogPrint(int level, void* unused, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int QoLogPrintV(int level, const char* format, va_list args);

// One line "%s %d %s %s %d %s": source, line, function, label, length, and
// the bytes as upper-case hex pairs.
void QoLogHexDump(int level, const char* source, int line, const char* function, const char* label,
                  const unsigned char* bytes, int length);

// Reads `key` of `section` from the ini file at `path` into `out` (capacity
// bytes including the NUL). Returns a QoLogIniStatus.
[[nodiscard]] int QoLogReadIniValue(const char* section, const char* key, char* out, int capacity,
                                    const char* path);

// Configured level (0 when not initialised).
int QoLogLevel();

// Forgets the initialisation and sets the level to 0, so that the next
// QoLogInit reads the ini file afresh (debug-mode toggle).
void QoLogReset();

// Starts the rotation index at 0 again. The running system never does this
// (the index only grows while the process runs); tests need a clean start.
void QoLogResetRotationIndex();

// Opens (or creates) the log mutex again (debug-mode toggle).
void QoLogReopenMutex();

// Takes and releases the log mutex around writes made outside QoLogPrint.
// The holder may still write lines through QoLogPrint.
void QoLogLockMutex();
void QoLogUnlockMutex();

// The file a line written now goes to, with the given rotation state applied:
// exposed for tests. Writes the name into `out` (capacity bytes).
void QoLogChooseFileName(const char* logPath, int rotationIndex, int year, int month, int day,
                         char* out, int capacity);

// Path of the log file the next line would go to (after rotation checks).
// Empty when logging is not initialised.
int QoLogCurrentFile(char* out, int capacity);
