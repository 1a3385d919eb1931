/*
 * Helpers shared by the component's sources. Failures are logged as "file:line:" followed by
 * "operation:detail" on a second line, with only the base name of the file. Text is converted
 * between code pages through iconv, and the target code page is read from the process-wide filter
 * setting kept in state. A certificate can be resolved from either a handle or text, strings are
 * copied into malloc'd buffers, and a secret is prompted for without leaving it on the stack.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>

#include "internal.h"
#include "kelvane/log.h"
#include "platform/codepage.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qocapi_state.h"

namespace qocapi {

namespace {

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Code page 0 resolves to the user's codeset; any number not listed becomes "CP" followed by the
// number, so 1252 gives "CP1252".
std::string iconvName(int codePage) {
    switch (codePage) {
    case 0:
        // The user's codeset, resolved where every conversion resolves it.
        return qo::platform::codePageCharset(0);
    case 65001:
        return "UTF-8";
    case 1200:
        return "UTF-16LE";
    default:
        return "CP" + std::to_string(codePage);
    }
}

// Empty input succeeds with empty output and never opens a converter. The output buffer holds 4
// bytes per input byte plus 16, and the conversion fails unless one call consumes all input, so
// output that is too long is reported as a failure rather than truncated.
bool iconvConvert(const std::string& bytes, const char* from, const std::string& to,
                  std::string& out) {
    out.clear();
    if (bytes.empty())
        return true;
    iconv_t cd = iconv_open(to.c_str(), from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // A copy, because iconv advances a non-const char pointer through its input.
    std::string input = bytes;
    char* in = input.data();
    std::size_t inLeft = input.size();
    std::string buffer(input.size() * 4 + 16, '\0');
    char* outPtr = buffer.data();
    std::size_t outLeft = buffer.size();
    std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    bool ok = rc != static_cast<std::size_t>(-1) && inLeft == 0;
    if (ok) {
        // Finish any shift state.
        ok = iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
    }
    iconv_close(cd);
    if (!ok)
        return false;
    out.assign(buffer.data(), buffer.size() - outLeft);
    return true;
}

} // namespace

// The code is printed in hex; snprintf cuts the whole text to 511 characters.
void logSysFailure(const char* file, int line, const char* operation, const char* function,
                   unsigned long code) {
    char text[512];
    std::snprintf(text, sizeof text, "%s:%d:\n%s:%s:%lx", baseName(file), line,
                  operation != nullptr ? operation : "", function != nullptr ? function : "", code);
    logError(text, "");
}

void logLastFailure(const char* file, int line, const char* operation) {
    const qo::platform::SysError& error = qo::platform::lastSysError();
    logSysFailure(file, line, operation, error.function.c_str(), error.code);
}

void logMallocFailure(const char* file, int line, const char* operation) {
    char text[256];
    std::snprintf(text, sizeof text, "%s:%d:\n%s:%s", baseName(file), line,
                  operation != nullptr ? operation : "", "malloc NULL");
    logError(text, "");
}

void logText(const char* file, int line, const char* operation, const char* text) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%s:%d:\n%s:%s", baseName(file), line,
                  operation != nullptr ? operation : "", text != nullptr ? text : "");
    logError(buffer, "");
}

// A handle takes precedence over text. Decoded text is copied into `holder` and its handle is
// released, so `cert` stays valid only as long as the caller's `holder` lives.
int resolveCertificate(const QoHandle* handle, const char* text, QoCertContext& holder,
                       const QoCertContext*& cert) {
    cert = nullptr;
    if (handle != nullptr) {
        int status = qoxCAPICheckHandle(handle, QO_HANDLE_CERTIFICATE);
        if (status != kStatusOk)
            return status;
        cert = static_cast<const QoCertContext*>(handle->object);
        return kStatusOk;
    }
    if (text == nullptr)
        return kStatusBadArgument;
    QoHandle* decoded = nullptr;
    int status =
        QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE, reinterpret_cast<const unsigned char*>(text),
                             std::strlen(text), QO_CODEC_TEXT_IN, &decoded);
    if (status != kStatusOk)
        return status;
    holder = *static_cast<const QoCertContext*>(decoded->object);
    qoxCAPIReleaseHandle(decoded);
    cert = &holder;
    return kStatusOk;
}

bool convertToFilterCodePage(const std::string& bytes, const char* fromCode, std::string& out) {
    return iconvConvert(bytes, fromCode, iconvName(qoxCAPIFilterCodePage()), out);
}

// Reassembles little-endian byte pairs into units and null-terminates them: "é" converts to E9 00
// and gives unit 0x00E9. The result is malloc'd, so the caller frees it; the function returns null
// if conversion or allocation fails.
char16_t* utf8ToUtf16(const std::string& text) {
    std::string wide;
    if (!iconvConvert(text, "UTF-8", "UTF-16LE", wide))
        return nullptr;
    std::size_t units = wide.size() / 2;
    auto* out = static_cast<char16_t*>(std::malloc((units + 1) * sizeof(char16_t)));
    if (out == nullptr)
        return nullptr;
    for (std::size_t i = 0; i < units; ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(wide[2 * i]) |
                                       (static_cast<unsigned char>(wide[2 * i + 1]) << 8));
    out[units] = 0;
    return out;
}

// Copies every byte of `text`, embedded NULs included, and adds a terminator; the result is
// malloc'd and is null if allocation fails.
char* copyString(const std::string& text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

} // namespace qocapi

namespace qocapi {

// `out` is wiped whatever the outcome and refilled only on success; the stack copy is wiped on
// every path.
int promptForSecret(std::uint32_t flags, kelvane::SecretBuffer& out) {
    char typed[256] = {};
    const int status = qoxCAPIPromptPassword(flags, typed, sizeof typed);
    out.wipe();
    if (status == kStatusOk)
        out.append(typed, std::strlen(typed));
    qo::platform::wipeSecret(typed, sizeof typed);
    return status;
}

} // namespace qocapi
