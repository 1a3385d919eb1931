// The common runtime's tagged log writers on top of QoLog. Each module (the
// gateway, the adapter, the monitor, the worker) has its own prefix and its
// own enabled flag; all writers are silent until setLog succeeded.
#pragma once

// Starts logging for `moduleName` (cut to 63 characters): finds
// "MZTKelvane.ini" next to the program, in /etc or in the user's temporary
// folder. Returns the log enabled flag; once on, later calls change nothing.
bool setLog(const char* moduleName);

// True while the log enabled flag is on.
bool isLogEnabled();

// Clears the log enabled flag (debug-mode toggle).
void clearLogEnabled();

// "[prefix][Normal] message text" and friends, all at level 5. A null
// message or text counts as empty.
void logNormal(const char* message, const char* text);
void logNormalInt(const char* message, int value);
void logNormalWide(const char* message, const char16_t* text);
void logWarning(const char* message, const char* text);
void logWarningInt(const char* message, int value);
void logError(const char* message, const char* text);
void logErrorInt(const char* message, int value);

// A raw level-5 line without prefix or tag (banners, separator lines).
void logRawLine(const char* text);

// A separator line of 79 "=" when logging is on.
void logSeparatorLine();
