// Common tools of the gateway, adapter, monitor and worker. Every text a tool
// returns is a fresh malloc'd copy that the caller frees with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Reporting --------------------------------------------------------------

// "Parameter %s is null at %s %d" through logWarning.
void reportNullParameter(const char* name, const char* sourceFile, int line);
// "Memory allocate fail at file: " / "... at line: " through logError(Int).
void reportMemoryFailure(const char* sourceFile, int line);

#define KELVANE_REPORT_NULL(name) reportNullParameter((name), __FILE__, __LINE__)
#define KELVANE_REPORT_MEMORY() reportMemoryFailure(__FILE__, __LINE__)

// The argument check at the top of a common-runtime function: a null
// `pointer` is reported by its parameter name and the function returns.
#define kelvane_return_val_if_null(pointer, name, value)                                           \
    do {                                                                                           \
        if ((pointer) == nullptr) {                                                                \
            KELVANE_REPORT_NULL(name);                                                             \
            return (value);                                                                        \
        }                                                                                          \
    } while (0)
#define kelvane_return_if_null(pointer, name)                                                      \
    do {                                                                                           \
        if ((pointer) == nullptr) {                                                                \
            KELVANE_REPORT_NULL(name);                                                             \
            return;                                                                                \
        }                                                                                          \
    } while (0)

// ---- Text and memory --------------------------------------------------------

// n zero bytes; null (no report) for 0 or an overflowing size; a failed
// allocation is reported.
void* allocZeroed(std::size_t n);
char* copyText(const char* text);
// Bytes [start, end) of `text`, NUL-terminated; null when start >= end.
char* copySubstring(const char* text, std::size_t start, std::size_t end);
char* toLowerCopy(const char* text);
// Every non-overlapping occurrence of `pattern`, left to right, replaced.
char* replaceAll(const char* text, const char* pattern, const char* replacement);
// A null prefix counts as true; a null text is reported and gives false.
bool startsWith(const char* text, const char* prefix);
char* readTextFile(const char* path);
[[nodiscard]] bool writeTextFile(const char* path, const char* text);

// Wipes (with qo::platform::wipeSecret) a NUL-terminated text and frees it; nothing for null.
void wipeAndFree(char* text);

// ---- Numbers ----------------------------------------------------------------

// Base-10 reader; strict: every character a digit except a leading "-".
// 0 and the conversion error (kResultConversionInvalid, or
// kResultConversionNull for a null text) set on failure.
int parseDecimal(const char* text, bool strict);
int parseHex(const char* text);
bool lastConversionFailed();
int lastConversionError();

// -1, 0, 1 by numeric parts; 2 when a non-numeric part differs; 3 when the
// numbers of parts differ; kResultNoInformation for a null version,
// kResultMissingParameter for an empty part.
int compareVersion(const char* versionA, const char* versionB);

// ---- Encodings --------------------------------------------------------------

char* base64Encode(const char* text);
char* base64EncodeBytes(const unsigned char* bytes, std::size_t length);
// "%2B", "%2F", "%3D" become "+", "/", "=" first; decoding stops at the first
// character outside the alphabet. NUL-terminated; *outLength (when given)
// receives the number of decoded bytes.
char* base64Decode(const char* text, std::size_t* outLength = nullptr);
char* hexEncodeUpper(const unsigned char* bytes, std::size_t length);
// Two characters per byte, either case, any other character counting 0.
unsigned char* hexDecode(const char* text, std::size_t* outLength);
// UTF-8 <-> UTF-16; invalid input gives an empty (not null) result.
char16_t* utf8ToWide(const char* text);
char* wideToUtf8(const char16_t* text);
// Appends one Unicode code point (at most U+10FFFF) as UTF-8.
void appendUtf8CodePoint(std::string& out, unsigned codePoint);

// ---- Randomness -------------------------------------------------------------

// 8 characters of "0-9A-Z" followed by "_SID".
char* makeRandomId();

// ---- Paths and files --------------------------------------------------------

// The user's temporary folder with a trailing "/"; empty on failure.
std::string getUserTempPath();
// Folder of the running program, without a trailing "/".
std::string getProgramFolder();
// The data folder ("copy path"); empty on failure (logged).
std::string getCopyPath();
bool isFilePresent(const char* path);

// ---- Child processes --------------------------------------------------------

// Runs `program` (a name of the program folder such as "MZTKelvaneWorker.exe",
// or an absolute path) with `args`, hidden, and waits. Returns the exit code.
[[nodiscard]] int hideWaitCommand(const char* program, const std::vector<std::string>& args);
// The same without waiting; logs "hideNOWaitCommand: " with the command.
[[nodiscard]] bool hideNOWaitCommand(const char* program, const std::vector<std::string>& args);
// "MZTKelvaneWorker.exe -start" without waiting.
[[nodiscard]] bool startWorkerHidden();
// True when a process of this user has that executable name (case ignored).
bool isProcessRunning(const char* name);
// Asks the program to end, then kills it; true when none runs afterwards.
// `callerName` is the name used in the log lines.
[[nodiscard]] bool endProgramByName(const char* name, const char* callerName);

// ---- Signals ----------------------------------------------------------------

// SIGTERM and SIGINT call `onStop` (a handler: it may only set a flag);
// SIGPIPE is ignored, so that a peer gone mid-write does not end the program.
void installStopSignals(void (*onStop)(int));

// ---- Per-user mutexes -------------------------------------------------------

struct UserMutexHandle;
// "<user>_<name>"; waits at most `timeoutMs`. Null when not acquired.
[[nodiscard]] UserMutexHandle* tryUserMutex(const char* name, int timeoutMs);
void releaseUserMutex(UserMutexHandle* handle);

// ---- Network and system -----------------------------------------------------

bool isPortInUse(int port, bool ipv6);

enum : std::uint32_t {
    KELVANE_OS_LINUX = 0x10000,
    KELVANE_OS_X86 = 0x100000,
    KELVANE_OS_64BIT = 0x200000
};
// One edition bit (KELVANE_OS_LINUX here) plus the processor bit.
std::uint32_t getOSFlags();
// "Linux <kernel release>", or one of the table's names for its bit.
char* getOSName();

// Value of the first key (case ignored) in a flat JSON object, with each
// backslash-quote pair turned into a quote; null when absent.
char* getJSONValue(const char* json, const char* key);
