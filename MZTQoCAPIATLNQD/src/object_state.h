// What one component object remembers between calls. Every value starts as
// the object is built; stored results live until replaced, cleared on read or
// destroyed with the object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dialog/dialog_settings.h"

namespace mztqocapi {

// Bits of the certificate-acceptance flag word that the two properties set.
inline constexpr std::int32_t kAcceptDeleteRequestCert = 1;
inline constexpr std::int32_t kAcceptWriteCertToCsp = 2;

inline constexpr std::size_t kLanguageNameMax = 31;
inline constexpr std::size_t kLogoNameMax = 19;

struct ObjectState {
    // 0 is the system's code page; any other number is used as it is.
    std::uint32_t codePage = 0;
    std::int32_t lastError = 0;

    std::u16string languageName = u"default";
    std::u16string logoName = u"brellix";

    // Byte strings in the object's code page (certificates and signatures are
    // base64 or PEM text).
    std::optional<std::string> verifySignerInfo;
    std::optional<std::string> verifySignerCert;
    // The certificate whose key opened the last envelope.
    std::optional<std::string> decryptRecipientCert;
    std::optional<std::string> returnedCert;
    std::optional<std::string> lastSignSerial;
    std::optional<std::string> hashAlgorithm;
    std::optional<std::string> providerName;

    std::int32_t providerType = 1;
    std::int32_t keySpec = 1;
    std::int32_t genKeyFlags = 0;
    std::int32_t acceptFlags = 0; // kAcceptDeleteRequestCert | kAcceptWriteCertToCsp

    // Kept as UTF-16, without code-page conversion.
    std::optional<std::u16string> friendlyName;

    // The browser's window that dialogs are to sit on (an X11 window id).
    std::optional<std::uint64_t> browserWindow;

    // What the page set for the dialogs of this object's calls: lent to the
    // dialog layer only while one of them runs.
    QoDlgObjectSettings dialog;

    // Members that measure their duration log it while this is on.
    bool timingLog = false;
};

} // namespace mztqocapi
