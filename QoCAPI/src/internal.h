// Helpers shared by the crypto layers' sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "handle_records.h"
#include "kelvane/secret.h"
#include "key_storage.h"
#include "platform/certstore_status.h"
#include "qocapi/handle.h"
#include "qocapi/qocapi_state.h"
#include "status.h"

namespace qocapi {

// "%s:%d:\n%s:%s:%x": module file, line, operation, system function, code.
void logSysFailure(const char* file, int line, const char* operation, const char* function,
                   unsigned long code);
// The same with the platform's last system error.
void logLastFailure(const char* file, int line, const char* operation);
// "%s:%d:\n%s:%s" with "malloc NULL".
void logMallocFailure(const char* file, int line, const char* operation);
// A plain error line (no secrets).
void logText(const char* file, int line, const char* operation, const char* text);

#define QO_LOG_SYS(op, fn, code) ::qocapi::logSysFailure(__FILE__, __LINE__, (op), (fn), (code))
#define QO_LOG_LAST(op) ::qocapi::logLastFailure(__FILE__, __LINE__, (op))
#define QO_LOG_MALLOC(op) ::qocapi::logMallocFailure(__FILE__, __LINE__, (op))
#define QO_LOG_TEXT(op, text) ::qocapi::logText(__FILE__, __LINE__, (op), (text))

// The certificate of a handle (type 1), or decoded from text when the
// handle is null. `holder` keeps a decoded certificate alive.
[[nodiscard]] int resolveCertificate(const QoHandle* handle, const char* text,
                                     QoCertContext& holder, const QoCertContext*& cert);

// Converts `bytes` from `fromCode` (an iconv name) to the filter code page.
// False when the text cannot be converted.
[[nodiscard]] bool convertToFilterCodePage(const std::string& bytes, const char* fromCode,
                                           std::string& out);
// UTF-8 to UTF-16 (malloc'd, NUL-terminated); null on failure.
char16_t* utf8ToUtf16(const std::string& text);

char* copyString(const std::string& text);

// Serial number as the content octets of its DER INTEGER.
std::vector<std::uint8_t> serialBytes(const X509* cert);

} // namespace qocapi

// The selection dialog hook set through qoxCAPISetSelectionDialog (may be null).
QoSelectionDialogFn qoxCAPISelectionDialogHook();

namespace qocapi {

// The password dialog's answer (a PKCS#12 password, a card's PIN) in a
// buffer that wipes itself: 0 with the typed text, or the dialog's status.
[[nodiscard]] int promptForSecret(std::uint32_t flags, kelvane::SecretBuffer& out);

// For an operation that answered PinRequired: asks for the PIN once and
// runs `attempt(pin, length)` with it. `promptStatus` receives the dialog's
// status (the first outcome is returned when the user did not answer).
template <typename Attempt>
qo::platform::CertStatus retryWithTypedPin(qo::platform::CertStatus first, Attempt&& attempt,
                                           int& promptStatus) {
    promptStatus = kStatusOk;
    if (first != qo::platform::CertStatus::PinRequired)
        return first;
    kelvane::SecretBuffer typed;
    promptStatus = promptForSecret(0, typed);
    return promptStatus == kStatusOk ? attempt(typed.c_str(), typed.size()) : first;
}

// The same for a key: the typed PIN logs the key in before `again` runs.
template <typename Again>
qo::platform::CertStatus retryKeyWithTypedPin(qo::platform::PrivateKey& key,
                                              qo::platform::CertStatus first, Again&& again,
                                              int& promptStatus) {
    return retryWithTypedPin(
        first,
        [&](const char* pin, std::size_t length) {
            const qo::platform::CertStatus set = key.setPin(pin, length);
            return set == qo::platform::CertStatus::Ok ? again() : set;
        },
        promptStatus);
}

} // namespace qocapi
