// The second firm's members: its sign flows (raw "P1" and PKCS#7 "P7"
// signatures from the stores or from the user's certsig.p12), the
// configuration of that file, and signing with a PKCS#12 file the page
// names.
#include <chrono>
#include <cstdio>

#include "component_log.h"
#include "component_object.h"
#include "crypto_results.h"
#include "dialog/dialog_layer.h"
#include "dialog/dialog_settings.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/qoxcrypt.h"
#include "qocapi/signing.h"
#include "qocapi/verification.h"
#include "qocapi/wpz.h"
#include "status_messages.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

// Only this bit of the page's flags reaches the dialog's HTML setting in RQCAPIMZT_PFXSign.
constexpr std::uint32_t kHtmlFlag = 0x2000;
// Both WPZ sign calls get this fixed key usage; wpzSign takes none from the page.
constexpr std::uint32_t kKeyUsage = 128;
constexpr std::uint32_t kUtf8CodePage = 65001;
// The low two bits of the input-encoding flag. Nonzero asks for the UTF-8 data to be turned into
// UTF-16, and these bits are passed on as the conversion mode. Example: 0x5 gives mode 0x1.
constexpr std::uint32_t kUtf16Flags = 0x3;
// Passed to QoXCAPI_CertGetSerialNumber when reading the P7 signer's serial.
constexpr std::uint32_t kSerialHexFlag = 0x1000;
constexpr const char* kMessageTitle = "Error Message";

// What CA_Type chooses: the sign flags and the organisational unit the
// flow tries in the stores.
struct CaChoice {
    // Matched case-insensitively against the page's CA_Type.
    const char* name;
    std::uint32_t flags;
    bool setsUnit;
    // Only the "1" entry has setsUnit false, so it leaves the unit as it was. Entry "4" sets a
    // null unit.
    const char* unit; // null: none
};
// Searched in order and the first match wins. Example: "ou02" picks the OU02 entry, with flags 6
// and unit "MZT_02".
constexpr CaChoice kCaChoices[] = {
    {"1", QO_WPZ_PKCS12, false, nullptr},
    {"2", 6, true, "MZT\nOU!=MZT_01\nOU!=MZT_02\nOU!=MZT_03\nOU!=MZT_04"},
    {"3", 6, true, "LVTN"},
    {"4", QO_WPZ_PREFER_NEWER_CA | 6, true, nullptr},
    {"OU01", 6, true, "MZT_01"},
    {"OU02", 6, true, "MZT_02"},
    {"OU03", 6, true, "MZT_03"},
    {"OU04", 6, true, "MZT_03"},
};

// Returns null for any CA_Type not in the table; wpzSign then fails with kStatusBadArgument.
const CaChoice* caChoice(std::u16string_view caType) {
    for (const CaChoice& choice : kCaChoices)
        if (equalsIgnoreCase(caType, choice.name))
            return &choice;
    return nullptr;
}

// The user sees what went wrong: "[status]text"; a cancel shows nothing.
void showFailure(int status) {
    // Success and a user cancel both return before any dialog is shown.
    if (status == kStatusOk || status == kStatusCancelled)
        return;
    char text[512];
    // Long messages are cut to 511 characters. Example: status 12 shows "[12]" followed by that
    // status's user message.
    std::snprintf(text, sizeof text, "[%d]%s", status, statusUserMessage(status));
    (void)QoDlg_MessageBox(text, kMessageTitle, kelvane::dialog::MessageButtons::Ok,
                           kelvane::dialog::MessageIcon::Error);
}

// Raw bytes for calls that take an explicit length, so no trailing NUL is included.
const unsigned char* bytesOf(const kelvane::SecretBuffer& buffer) {
    return reinterpret_cast<const unsigned char*>(buffer.data());
}

} // namespace

// Signs with a PKCS#12 file read from the given path and returns the PKCS#7 text. lastError ends
// as the status of the file read or of the signing.
HRESULT CMZTQoCAPINQD::RQCAPIMZT_PFXSign(Bstr sPFXfilepath, Bstr strPasswd, Bstr data,
                                         std::int32_t iFlags, std::int32_t iKeyUsage,
                                         Bstr* strPKCS7) {
    return guarded([&]() -> HRESULT {
        if (strPKCS7 == nullptr)
            return kE_POINTER;
        *strPKCS7 = nullptr;
        const auto flags = static_cast<std::uint32_t>(iFlags);
        kelvane::SecretBuffer password;
        kelvane::SecretBuffer bytes;
        // A null password is rejected here with kStatusBadArgument. An empty password passes
        // through optionalArgument. When a conversion fails, the helpers have already set
        // lastError.
        if (strPasswd == nullptr || !optionalArgument(strPasswd, password) ||
            !requiredArgument(data, bytes)) {
            if (strPasswd == nullptr)
                state_.lastError = kStatusBadArgument;
            return kS_OK;
        }
        (void)QoDlg_SetDisplayTextW(state_.dialog, data, qo::platform::bstrLength(data));
        QoDlg_SetHtmlFlag(state_.dialog, flags & kHtmlFlag);
        qocapi::UniqueBlob file;
        const std::u16string path(bstrView(sPFXfilepath));
        int status = QoCAPI_readFileAndHash(path.c_str(), 0, file.put());
        qocapi::UniqueBlob pkcs7;
        if (status == kStatusOk)
            status = QoXCAPI_PFXSign(file.data(), file.size(), password.c_str(), bytesOf(bytes),
                                     bytes.size(), flags, 0, static_cast<std::uint32_t>(iKeyUsage),
                                     pkcs7.put());
        state_.lastError = status;
        if (status == kStatusOk)
            textResult(pkcs7.view(), strPKCS7);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIMZTSign(Bstr UserID, Bstr plaindata, Bstr Sign_Type, Bstr CA_Type,
                                     Bstr* pstrSignature) {
    // Plain variant: no hash flags and no input encoding, with the data converted the way
    // requiredArgument converts it.
    return wpzSign(UserID, plaindata, Sign_Type, CA_Type, 0, 0, false, pstrSignature);
}

HRESULT CMZTQoCAPINQD::RQCAPIMZTSign_eDDA(Bstr UserID, Bstr plaindata, Bstr Sign_Type, Bstr CA_Type,
                                          std::int32_t iHashFlags, std::int32_t iInputEncodingFlag,
                                          Bstr* pstrSignature) {
    // eDDA variant: the data is read as UTF-8 (and optionally re-encoded as UTF-16), and the
    // page's hash flags are passed through.
    return wpzSign(UserID, plaindata, Sign_Type, CA_Type, static_cast<std::uint32_t>(iHashFlags),
                   static_cast<std::uint32_t>(iInputEncodingFlag), true, pstrSignature);
}

// The order matters. Stored results are cleared first, then the sign and CA types are checked,
// then the organisational unit is set, and only then are the user id and data converted. So if a
// later argument fails, the unit has already been changed.
HRESULT CMZTQoCAPINQD::wpzSign(Bstr userId, Bstr plaindata, Bstr signType, Bstr caType,
                               std::uint32_t hashFlags, std::uint32_t inputEncoding, bool utf8Data,
                               Bstr* out) {
    return guarded([&]() -> HRESULT {
        if (out == nullptr)
            return kE_POINTER;
        *out = nullptr;
        // The clock starts before the argument checks, but early returns never reach the log.
        const auto started = std::chrono::steady_clock::now();
        // Nothing of an earlier signature is left to be read back, whatever
        // becomes of this one.
        state_.returnedCert.reset();
        state_.lastSignSerial.reset();
        kelvane::SecretBuffer sign;
        kelvane::SecretBuffer ca;
        if (!requiredArgument(signType, sign) || !requiredArgument(caType, ca))
            return kS_OK;
        const CaChoice* choice = caChoice(bstrView(caType));
        const bool p1 = equalsIgnoreCase(bstrView(signType), "P1");
        const bool p7 = equalsIgnoreCase(bstrView(signType), "P7");
        // Sign type must be P1 or P7 in any case ("p7" works), and CA_Type must be in the table.
        if (choice == nullptr || (!p1 && !p7)) {
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        }
        if (choice->setsUnit)
            QoCAPI_WPZSetOrganisationalUnit(choice->unit);

        kelvane::SecretBuffer id;
        kelvane::SecretBuffer data;
        if (!requiredArgument(userId, id))
            return kS_OK;
        if (!utf8Data) {
            if (!requiredArgument(plaindata, data))
                return kS_OK;
        } else {
            const ArgText converted = argumentToBytes(kUtf8CodePage, plaindata, data);
            // Empty plaindata is rejected here with kStatusBadArgument, as well as null; a failed
            // conversion gives kStatusCodePageConversion.
            if (converted != ArgText::Converted) {
                state_.lastError =
                    converted == ArgText::Failed ? kStatusCodePageConversion : kStatusBadArgument;
                return kS_OK;
            }
            if ((inputEncoding & kUtf16Flags) != 0) {
                qocapi::UniqueBlob wide;
                state_.lastError = Utf8ToUtf16(bytesOf(data), data.size(),
                                               inputEncoding & kUtf16Flags, wide.put());
                if (state_.lastError != kStatusOk)
                    return kS_OK;
                // From here on the signed bytes are the UTF-16 form, not the UTF-8.
                data = kelvane::SecretBuffer(
                    std::string(reinterpret_cast<const char*>(wide.data()), wide.size()));
            }
        }

        int status = kStatusOk;
        qocapi::UniqueBlob signature;
        // A P1 sign returns the certificate and serial directly, and both are stored only when it
        // succeeds.
        if (p1) {
            qocapi::UniqueBlob certificate;
            std::string serial;
            status = QoCAPI_WPZPureSign(id.c_str(), kQoWpzConfigName, bytesOf(data), data.size(),
                                        choice->flags, hashFlags, kKeyUsage, signature.put(),
                                        serial, certificate.put());
            if (status == kStatusOk) {
                state_.returnedCert = std::string(certificate.view());
                state_.lastSignSerial = serial;
            }
        } else {
            // P7 receives only the hash-code bits of hashFlags, whereas P1 receives them all.
            status = QoCAPI_WPZSign(id.c_str(), kQoWpzConfigName, bytesOf(data), data.size(),
                                    choice->flags, hashFlags & QO_HASH_CODE_MASK, kKeyUsage,
                                    signature.put());
            qocapi::UniqueHandle message;
            qocapi::UniqueHandle signer;
            qocapi::UniqueBlob certText;
            qocapi::UniqueBlob serial;
            // The signed message is decoded, signer 0's certificate is taken and written as text,
            // and then its serial is read. Each step runs only if the previous one succeeded, and
            // the first failure's status becomes lastError.
            if (status == kStatusOk)
                status = QoXCAPI_DecodeObject(QO_HANDLE_PKCS7, signature.data(), signature.size(),
                                              QO_CODEC_TEXT_IN, message.put());
            if (status == kStatusOk)
                status = QoXCAPI_PKCS7GetSignerCertificate(message.get(), 0, signer.put());
            if (status == kStatusOk)
                status = QoXCAPI_EncodeObject(signer.get(), QO_HANDLE_CERTIFICATE, certText.put(),
                                              QO_CODEC_TEXT_OUT, 0);
            if (status == kStatusOk)
                status = QoXCAPI_CertGetSerialNumber(signer.get(), nullptr, kSerialHexFlag,
                                                     serial.put());
            // The certificate and serial are stored together only when the whole chain succeeded,
            // so RQCAPIMZTGetCert and RQCAPIMZTGetSN see both or neither.
            if (status == kStatusOk) {
                state_.returnedCert = std::string(certText.view());
                state_.lastSignSerial = std::string(serial.view());
            }
        }
        state_.lastError = status;
        if (status == kStatusOk)
            textResult(signature.view(), out);
        // Runs after the output is set; a failure other than cancel shows the "[status]text" box.
        showFailure(status);
        // Logged in microseconds, and only when timingLog is set.
        if (state_.timingLog) {
            const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - started);
            NQD_LOG("%s ; TimeCost:%lu %s", __func__, static_cast<unsigned long>(spent.count()),
                    "單位微秒(us)");
        }
        return kS_OK;
    });
}

// Both strings are required. The result reaches the page only through lastError and, on failure,
// the message box.
HRESULT CMZTQoCAPINQD::RQCAPICertConfig(Bstr bUserID, Bstr bConsoleCode, std::int32_t iFlags) {
    return guarded([&]() -> HRESULT {
        kelvane::SecretBuffer id;
        kelvane::SecretBuffer name;
        if (!requiredArgument(bUserID, id) || !requiredArgument(bConsoleCode, name))
            return kS_OK;
        state_.lastError =
            QoCAPI_CertConfig(id.c_str(), name.c_str(), static_cast<std::uint32_t>(iFlags));
        showFailure(state_.lastError);
        return kS_OK;
    });
}

} // namespace mztqocapi
