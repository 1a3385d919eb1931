// Number readers and the version comparison.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvane/log.h"
#include "kelvane/status_codes.h"
#include "kelvane/tools.h"

namespace {

using namespace kelvane;

// Size of the stack copy that splitVersion works on. Text beyond 511 characters, counted after
// spaces are removed, is cut off.
enum : int { VERSION_COPY_CAPACITY = 512 };

// Result of the most recent parse, shared by all callers. A successful parse resets it to
// kStatusOk.
std::atomic<int> gConversionError{kStatusOk};

// Returns 0 as the parse result, so callers can tell a real 0 from a failure only through
// lastConversionFailed or lastConversionError.
int fail(int code) {
    gConversionError.store(code);
    return 0;
}

int readLong(const char* text, int base) {
    errno = 0;
    char* end = nullptr;
    // errno is cleared first because strtol sets it only on overflow. Non-strict input follows
    // strtol's rules: leading whitespace is skipped and trailing text ignored, so "12ab" reads as
    // 12. The range check also rejects values that fit a long but not an int.
    long value = std::strtol(text, &end, base);
    if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return fail(kResultConversionInvalid);
    gConversionError.store(kStatusOk);
    return static_cast<int>(value);
}

bool allDigitsWithOptionalMinus(const char* text) {
    const char* p = text;
    if (*p == '-')
        ++p;
    // A lone "-" or an empty text is rejected.
    if (*p == '\0')
        return false;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

// Empty text has no parts; otherwise every "," starts a further part.
std::vector<std::string> splitVersion(const char* version) {
    char copy[VERSION_COPY_CAPACITY];
    std::size_t used = 0;
    for (const char* p = version; *p != '\0' && used < sizeof copy - 1; ++p) {
        if (*p == ' ')
            continue;
        // Spaces are dropped and dots become commas, so "1. 2,3" splits like "1,2,3". A trailing
        // separator gives an empty last part.
        copy[used++] = *p == '.' ? ',' : *p;
    }
    copy[used] = '\0';
    std::vector<std::string> parts;
    if (used == 0)
        return parts;
    const char* start = copy;
    while (true) {
        const char* comma = std::strchr(start, ',');
        if (comma == nullptr) {
            parts.emplace_back(start);
            break;
        }
        parts.emplace_back(start, comma);
        start = comma + 1;
    }
    return parts;
}

void logStringCompare(const std::string& partA, const std::string& partB) {
    logWarning("Version check: ", "String compare mode");
    logWarning(" - Version A: ", partA.c_str());
    logWarning(" - Version B: ", partB.c_str());
}

} // namespace

int parseDecimal(const char* text, bool strict) {
    if (text == nullptr)
        return fail(kResultConversionNull);
    // Strict mode admits only an optional minus followed by digits, so "+5", " 5" and "5a" all
    // fail.
    if (strict && !allDigitsWithOptionalMinus(text))
        return fail(kResultConversionInvalid);
    return readLong(text, 10);
}

int parseHex(const char* text) {
    if (text == nullptr)
        return fail(kResultConversionNull);
    // Parsing goes through strtol in base 16, so an optional "0x" prefix is accepted.
    return readLong(text, 16);
}

bool lastConversionFailed() {
    int error = gConversionError.load();
    return error == kResultConversionInvalid || error == kResultConversionNull;
}

int lastConversionError() {
    return gConversionError.load();
}

int compareVersion(const char* versionA, const char* versionB) {
    kelvane_return_val_if_null(versionA, "inputVersionA", kResultNoInformation);
    kelvane_return_val_if_null(versionB, "inputVersionB", kResultNoInformation);
    std::vector<std::string> partsA = splitVersion(versionA);
    std::vector<std::string> partsB = splitVersion(versionB);
    // Returns 3 when the part counts differ, 0 when both are empty, and kResultMissingParameter
    // when any part is empty. It returns 2 when a non-numeric part differs as text, and otherwise
    // -1, 0 or 1 by numeric order. For example, "1.10" against "1.9" gives 1.
    if (partsA.size() != partsB.size())
        return 3;
    if (partsA.empty())
        return 0;
    for (std::size_t i = 0; i < partsA.size(); ++i) {
        if (partsA[i].empty() || partsB[i].empty())
            return kResultMissingParameter;
    }
    // Parts are compared from the left and the first difference decides. Non-numeric parts that
    // match as text are skipped.
    for (std::size_t i = 0; i < partsA.size(); ++i) {
        int numberA = parseDecimal(partsA[i].c_str(), true);
        if (lastConversionFailed()) {
            logStringCompare(partsA[i], partsB[i]);
            if (partsA[i] != partsB[i])
                return 2;
            continue;
        }
        int numberB = parseDecimal(partsB[i].c_str(), true);
        if (lastConversionFailed()) {
            if (partsA[i] != partsB[i]) {
                logStringCompare(partsA[i], partsB[i]);
                return 2;
            }
            continue;
        }
        if (numberA < numberB)
            return -1;
        if (numberA > numberB)
            return 1;
    }
    return 0;
}
