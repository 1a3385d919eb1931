// Raw signatures with the private keys of certificates, and the PIN and
// size questions asked of those keys.
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "internal.h"
#include "kelvane/log.h"
#include "kelvane/qolog.h"
#include "platform/codepage.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "signing_internal.h"

using qo::platform::CertStatus;
using qo::platform::DigestKind;

namespace {

int keyRecord(const QoHandle* key, QoPrivateKeyRecord*& record) {
    int status = qoxCAPICheckHandle(key, QO_HANDLE_PRIVATE_KEY);
    if (status != kStatusOk)
        return status;
    record = static_cast<QoPrivateKeyRecord*>(key->object);
    return record->key ? kStatusOk : kStatusBadArgument;
}

// The whole capacity: a string may keep earlier bytes behind its end.
template <typename String> void wipe(String& text) {
    text.resize(text.capacity());
    if (!text.empty())
        qo::platform::wipeSecret(text.data(), text.size() * sizeof(typename String::value_type));
    text.clear();
}

bool usesKeyStorage(const QoPrivateKeyRecord& record) {
    return record.keySpec == QO_KEYSPEC_CNG;
}

// Key-storage keys answer 5001 for what is not a PIN matter, keys of the
// CryptoAPI kind 5061 (5067 when the key cannot use the hash).
int signFailure(CertStatus status, bool keyStorage) {
    switch (status) {
    case CertStatus::Cancelled:
    case CertStatus::PinRequired:
        return kStatusCancelled;
    case CertStatus::PinIncorrect:
    case CertStatus::WrongPassword:
        return kStatusWrongPassword;
    case CertStatus::PinLocked:
        return kStatusPinBlocked;
    case CertStatus::NotFound:
        // The token holds no key of this certificate (after login).
        return kStatusNoPrivateKey;
    case CertStatus::Unsupported:
        return keyStorage ? kStatusSystemFailure : kStatusHashUnsupported;
    default:
        return keyStorage ? kStatusSystemFailure : kStatusSignFailed;
    }
}

// The provider asks for the PIN itself when none was set: here through the
// password dialog hook.
int promptPin(QoPrivateKeyRecord& record) {
    char typed[256] = {};
    int status = qoxCAPIPromptPassword(0, typed, sizeof typed);
    if (status == kStatusOk) {
        CertStatus set = record.key->setPin(typed, std::strlen(typed));
        if (set != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_PureSign");
            status = signFailure(set, usesKeyStorage(record));
        }
    }
    qo::platform::wipeSecret(typed, sizeof typed);
    return status;
}

} // namespace

int QoXCAPI_KeySize(const QoHandle* key) {
    QoPrivateKeyRecord* record = nullptr;
    if (keyRecord(key, record) != kStatusOk)
        return -1;
    const int bits = record->key->bits();
    return bits > 0 ? (bits + 7) / 8 : -1;
}

int QoXCAPI_KeyType(const QoHandle* key) {
    QoPrivateKeyRecord* record = nullptr;
    if (keyRecord(key, record) != kStatusOk)
        return -1;
    if (!usesKeyStorage(*record))
        return 1024;
    QoCNGTableOwner table;
    char name[32] = {};
    int status = qocapi::loadKeyStorage(table);
    if (status == kStatusOk)
        status = table->getAlgorithmName(record, name, sizeof name);
    if (status != kStatusOk)
        return -1;
    if (std::strcmp(name, "RSA") == 0)
        return 1024;
    if (std::strncmp(name, "ECDSA", 5) == 0)
        return 512;
    return -1;
}

int QoXCAPI_SetPrivateKeyPin(const QoHandle* key, const char* pin, std::uint32_t flags) {
    QoPrivateKeyRecord* record = nullptr;
    int status = keyRecord(key, record);
    if (status != kStatusOk)
        return status;
    // 0x1000: the PIN text is not to be used; the key asks when it needs one.
    if ((flags & 0x1000) != 0 || pin == nullptr || pin[0] == '\0')
        return kStatusOk;
    if (!usesKeyStorage(*record)) {
        CertStatus set = record->key->setPin(pin, std::strlen(pin));
        if (set != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_SetPrivateKeyPin");
            return qoxCAPIKeyStatusCode(set, kStatusSystemFailure);
        }
        return kStatusOk;
    }
    // Key-storage PINs are Big5 text; tokens take UTF-8.
    std::u16string wide;
    std::string utf8;
    const bool ok = qo::platform::codePageToWide(qo::platform::kCodePageBig5, pin, wide) &&
                    qo::platform::wideToCodePage(qo::platform::kCodePageUtf8, wide, utf8);
    status = kStatusSystemFailure;
    if (ok) {
        QoCNGTableOwner table;
        status = qocapi::loadKeyStorage(table);
        if (status == kStatusOk)
            status = table->setSmartCardPin(record, utf8.c_str(), utf8.size());
    }
    wipe(wide);
    wipe(utf8);
    return status;
}

int QoXCAPI_PureSign(const QoHandle* key, const unsigned char* data, std::size_t length,
                     const char* pin, std::uint32_t hashFlags, QoBlob* signature) {
    QoPrivateKeyRecord* record = nullptr;
    int status = keyRecord(key, record);
    if (status != kStatusOk)
        return status;
    if (signature == nullptr || (data == nullptr && length > 0))
        return kStatusBadArgument;
    const bool keyStorage = usesKeyStorage(*record);
    const bool pinGiven = pin != nullptr && pin[0] != '\0';

    // A refused PIN does not stop the attempt (the key may not need one);
    // it explains the failure when signing fails.
    const int pinStatus = pinGiven ? QoXCAPI_SetPrivateKeyPin(key, pin, 0) : kStatusOk;

    const qocapi::HashAlgorithm* algorithm = qocapi::hashAlgorithm(hashFlags);
    if (algorithm == nullptr)
        return kStatusBadArgument;

    std::vector<std::uint8_t> digest;
    if (hashFlags & QO_HASH_DATA) {
        qocapi::UniqueBlob value;
        status = QoXCAPI_HashData(algorithm->code, data, length, value.put());
        if (status != kStatusOk)
            return status;
        digest.assign(value.data(), value.data() + value.size());
    } else {
        if (length != algorithm->length) {
            logError("QoXCAPI_PureSign invalid data size", "");
            return kStatusBadArgument;
        }
        digest.assign(data, data + length);
    }

    // Key-storage RSA keys always name the hash in the PKCS#1 block (and EC
    // keys ignore the kind beyond its length); keys of the CryptoAPI kind
    // leave the DigestInfo out on request.
    DigestKind kind = algorithm->kind;
    if (!keyStorage && (hashFlags & QO_HASH_NO_OID) != 0)
        kind = DigestKind::None;

    std::vector<std::uint8_t> raw;
    CertStatus outcome = record->key->signDigest(kind, digest.data(), digest.size(), raw);
    if (outcome == CertStatus::PinRequired && !pinGiven) {
        status = promptPin(*record);
        if (status != kStatusOk)
            return status;
        outcome = record->key->signDigest(kind, digest.data(), digest.size(), raw);
    }
    if (outcome != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_PureSign");
        return pinStatus != kStatusOk ? pinStatus : signFailure(outcome, keyStorage);
    }
    QoLogHexDump(QOLOG_DEBUG, __FILE__, __LINE__, "QoXCAPI_PureSign", "Signature", raw.data(),
                 static_cast<int>(raw.size()));
    return qoxCAPIPutOutput(signature, raw.data(), raw.size(), false);
}
