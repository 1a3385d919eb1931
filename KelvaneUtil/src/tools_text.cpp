// Reporting conventions and the text, memory and file tools.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "platform/secure_wipe.h"
#include "platform/unique_fd.h"

namespace {

// Cuts after the last '/' or '\\', whichever comes later, so "a/b\\c.cpp" gives "c.cpp". A null
// path gives "".
const char* baseName(const char* path) {
    if (path == nullptr)
        return "";
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    if (backslash != nullptr && (slash == nullptr || backslash > slash))
        slash = backslash;
    return slash != nullptr ? slash + 1 : path;
}

// Always writes a NUL after length bytes. memcpy is skipped for length 0, so data may be null in
// that case.
char* copyBytes(const char* data, std::size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    if (length > 0)
        std::memcpy(copy, data, length);
    copy[length] = '\0';
    return copy;
}

} // namespace

void reportNullParameter(const char* name, const char* sourceFile, int line) {
    // snprintf truncates any message longer than 511 characters.
    char text[512];
    std::snprintf(text, sizeof text, "Parameter %s is null at %s %d", name ? name : "",
                  baseName(sourceFile), line);
    logWarning("", text);
}

void reportMemoryFailure(const char* sourceFile, int line) {
    logError("Memory allocate fail at file: ", baseName(sourceFile));
    logErrorInt("Memory allocate fail at line: ", line);
}

void* allocZeroed(std::size_t n) {
    // Zero and sizes above half the address range return null without a report; only a failing
    // calloc is reported.
    if (n == 0 || n > SIZE_MAX / 2)
        return nullptr;
    void* block = std::calloc(1, n);
    if (block == nullptr)
        KELVANE_REPORT_MEMORY();
    return block;
}

char* copyText(const char* text) {
    if (text == nullptr)
        return nullptr;
    return copyBytes(text, std::strlen(text));
}

char* copySubstring(const char* text, std::size_t start, std::size_t end) {
    // end is exclusive, and start >= end gives null. A start at or past the text's end gives an
    // empty string instead, while "abc" with 1 and 10 gives "bc".
    if (text == nullptr || start >= end)
        return nullptr;
    // A NUL inside the range ends the copy; nothing past it is read.
    std::size_t available = strnlen(text, end);
    if (start >= available)
        return copyBytes("", 0);
    return copyBytes(text + start, available - start);
}

char* toLowerCopy(const char* text) {
    kelvane_return_val_if_null(text, "inputString", nullptr);
    char* copy = copyText(text);
    if (copy == nullptr)
        return nullptr;
    for (char* p = copy; *p != '\0'; ++p) {
        // Only ASCII letters change; other bytes, including UTF-8 sequences, are left as they are.
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    }
    return copy;
}

char* replaceAll(const char* text, const char* pattern, const char* replacement) {
    kelvane_return_val_if_null(text, "inputString", nullptr);
    kelvane_return_val_if_null(pattern, "inputPattern", nullptr);
    kelvane_return_val_if_null(replacement, "inputReplacement", nullptr);
    std::size_t patternLength = std::strlen(pattern);
    if (patternLength == 0)
        return copyText(text);
    std::string result;
    const char* cursor = text;
    // Matches are found left to right without overlap, and inserted replacement text is never
    // searched again. So "aaa" with "aa" replaced by "b" gives "ba".
    while (const char* hit = std::strstr(cursor, pattern)) {
        result.append(cursor, static_cast<std::size_t>(hit - cursor));
        result.append(replacement);
        cursor = hit + patternLength;
    }
    result.append(cursor);
    return copyBytes(result.data(), result.size());
}

bool startsWith(const char* text, const char* prefix) {
    // A null prefix matches anything, even null text; an empty prefix matches any non-null text.
    if (prefix == nullptr)
        return true;
    kelvane_return_val_if_null(text, "inputMainString", false);
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

char* readTextFile(const char* path) {
    if (path == nullptr) {
        logWarning("inputPath is null", "");
        return nullptr;
    }
    qo::platform::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    // If fdopen fails, fd still owns the descriptor and closes it on return.
    FILE* file = fd.valid() ? fdopen(fd.get(), "r") : nullptr;
    if (file == nullptr) {
        logWarning("Read file pointer is null", "");
        return nullptr;
    }
    (void)fd.release(); // the stream closes it
    std::string content;
    char piece[512];
    std::size_t n;
    // Reads in 511-byte pieces until fread returns 0, which happens at end of file and on error
    // alike. No length is returned, so a zero byte in the file ends the text for string use.
    while ((n = std::fread(piece, 1, sizeof piece - 1, file)) > 0)
        content.append(piece, n);
    std::fclose(file);
    char* result = copyBytes(content.data(), content.size());
    // The result is a separate copy, so the scratch string is wiped before it is freed.
    qo::platform::wipeSecret(content.data(), content.size());
    return result;
}

bool writeTextFile(const char* path, const char* text) {
    if (path == nullptr || path[0] == '\0' || text == nullptr)
        return false;
    qo::platform::UniqueFd fd(
        open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    std::size_t remaining = std::strlen(text);
    const char* cursor = text;
    bool ok = true;
    // write may store fewer bytes than asked, so the loop advances by what was written and retries
    // after EINTR.
    while (remaining > 0) {
        ssize_t n = write(fd.get(), cursor, remaining);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        cursor += n;
        remaining -= static_cast<std::size_t>(n);
    }
    // A delayed write error shows only here.
    if (!fd.close())
        ok = false;
    return ok;
}

void wipeAndFree(char* text) {
    if (text == nullptr)
        return;
    // Only bytes before the first NUL are wiped, and the block is released with free, so it must
    // come from malloc or calloc.
    qo::platform::wipeSecret(text, std::strlen(text));
    std::free(text);
}
