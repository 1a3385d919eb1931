// PKCS#7 EnvelopedData. Envelopes are made with OpenSSL's CMS, which writes
// the PKCS#7 form for one key-transport recipient named by issuer and
// serial number. They are opened by our own walk over the recipients: the
// content key is taken off with the recipient's PrivateKey, so that a
// token's key does the RSA step on the token (C_Decrypt) and a software
// container's key never has to leave the platform layer.
#include <climits>
#include <cstring>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "internal.h"
#include "legacy_ciphers.h"
#include "platform/check.h"
#include "platform/secure_wipe.h"
#include "qocapi/encryption.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "verify_internal.h"

using qo::platform::CertStatus;
using qo::platform::OsslPtr;

namespace {

// The content ciphers of the envelope codes, by name and by the OID an
// envelope carries.
struct EnvelopeCipher {
    const char* name;
    int nid;
};

const EnvelopeCipher kEnvelopeCiphers[] = {
    {"RC4", NID_rc4},
    {"DES-CBC", NID_des_cbc},
    {"DES-EDE3-CBC", NID_des_ede3_cbc},
    {"AES-128-CBC", NID_aes_128_cbc},
    {"AES-192-CBC", NID_aes_192_cbc},
    {"AES-256-CBC", NID_aes_256_cbc},
};

const char* cipherForCode(std::uint32_t code) {
    switch (code) {
    case QO_ENVELOPE_RC4:
    case QO_ENVELOPE_RC4_ALT:
        return "RC4";
    case QO_ENVELOPE_DES:
        return "DES-CBC";
    case QO_ENVELOPE_3DES:
        return "DES-EDE3-CBC";
    case QO_ENVELOPE_AES128:
        return "AES-128-CBC";
    case QO_ENVELOPE_AES192:
        return "AES-192-CBC";
    case QO_ENVELOPE_AES256:
        return "AES-256-CBC";
    default:
        return nullptr;
    }
}

const char* cipherForNid(int nid) {
    for (const EnvelopeCipher& cipher : kEnvelopeCiphers) {
        if (cipher.nid == nid)
            return cipher.name;
    }
    return nullptr;
}

// Bytes that held key material or plaintext.
struct SecretBytes {
    std::vector<std::uint8_t> bytes;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }
    void wipe() {
        if (!bytes.empty())
            qo::platform::wipeSecret(bytes.data(), bytes.size());
        bytes.clear();
    }
};

int encryptTo(const QoCertContext& recipient, const unsigned char* data, std::size_t length,
              std::uint32_t algorithm, std::vector<std::uint8_t>& der) {
    const char* name = cipherForCode(algorithm);
    if (name == nullptr || (data == nullptr && length > 0) || length > INT_MAX)
        return kStatusBadArgument;
    // Only RSA keys take a content key in the PKCS#7 form (key transport);
    // an EC certificate would need key agreement, which PKCS#7 lacks.
    if (X509_get0_pubkey(recipient.x509()) == nullptr ||
        EVP_PKEY_get_base_id(X509_get0_pubkey(recipient.x509())) != EVP_PKEY_RSA) {
        QO_LOG_TEXT("QoXCAPI_Encrypt", "the recipient's key is not an RSA key");
        return kStatusEncryptFailed;
    }
    OsslPtr<EVP_CIPHER> cipher(qocapi::fetchCipher(name));
    if (!cipher) {
        QO_LOG_SYS("QoXCAPI_Encrypt", "EVP_CIPHER_fetch", ERR_get_error());
        return kStatusEncryptFailed;
    }
    // The stack borrows the certificate: freed without freeing its entries.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> recipients(
        sk_X509_new_null(), [](STACK_OF(X509) * stack) { sk_X509_free(stack); });
    OsslPtr<BIO> in(
        BIO_new_mem_buf(data != nullptr ? data : reinterpret_cast<const unsigned char*>(""),
                        static_cast<int>(length)));
    if (!recipients || !in || sk_X509_push(recipients.get(), recipient.x509()) <= 0) {
        QO_LOG_MALLOC("QoXCAPI_Encrypt");
        return kStatusNoMemory;
    }
    OsslPtr<CMS_ContentInfo> message(CMS_encrypt_ex(recipients.get(), in.get(), cipher.get(),
                                                    CMS_BINARY, qocapi::cipherLibraryContext(name),
                                                    nullptr));
    if (!message) {
        QO_LOG_SYS("QoXCAPI_Encrypt", "CMS_encrypt", ERR_get_error());
        return kStatusEncryptFailed;
    }
    unsigned char* encoded = nullptr;
    const int size = i2d_CMS_ContentInfo(message.get(), &encoded);
    if (size <= 0) {
        QO_LOG_SYS("QoXCAPI_Encrypt", "i2d_CMS_ContentInfo", ERR_get_error());
        return kStatusEncryptFailed;
    }
    der.assign(encoded, encoded + size);
    OPENSSL_free(encoded);
    return kStatusOk;
}

int putBase64(const std::vector<std::uint8_t>& der, QoBlob* base64) {
    return qobase64_encode(der.data(), der.size(), base64);
}

// What a key's failure means to the page: a PIN matter keeps its own code,
// anything else is a failed decryption.
int keyFailure(CertStatus status) {
    if (status == CertStatus::NotFound)
        return kStatusNoPrivateKey;
    if (status == CertStatus::PinRequired)
        return kStatusCancelled;
    return qoxCAPIKeyStatusCode(status, kStatusDecryptFailed);
}

// The content key through the recipient's private key; a token that wants
// its PIN asks for it through the password dialog, once.
int unwrapContentKey(qo::platform::PrivateKey& key, const ASN1_OCTET_STRING* wrapped,
                     SecretBytes& contentKey) {
    const auto* bytes = ASN1_STRING_get0_data(wrapped);
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(wrapped));
    const auto unwrap = [&] { return key.decrypt(bytes, length, contentKey.bytes); };
    int prompt = kStatusOk;
    const CertStatus outcome = qocapi::retryKeyWithTypedPin(key, unwrap(), unwrap, prompt);
    if (prompt != kStatusOk)
        return prompt;
    if (outcome != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_Decrypt");
        contentKey.wipe();
        return keyFailure(outcome);
    }
    return kStatusOk;
}

// Decrypts the encrypted content with the content key. Nothing comes back
// unless all of it decrypted and the padding was right.
int decryptContent(const PKCS7_ENC_CONTENT* encrypted, const SecretBytes& contentKey,
                   SecretBytes& plain) {
    const char* name = cipherForNid(OBJ_obj2nid(encrypted->algorithm->algorithm));
    if (name == nullptr || encrypted->enc_data == nullptr) {
        QO_LOG_TEXT("QoXCAPI_Decrypt", "unsupported content cipher or no encrypted content");
        return kStatusDecryptFailed;
    }
    OsslPtr<EVP_CIPHER> cipher(qocapi::fetchCipher(name));
    OsslPtr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    if (!cipher || !context) {
        QO_LOG_SYS("QoXCAPI_Decrypt", "EVP_CIPHER_fetch", ERR_get_error());
        return kStatusDecryptFailed;
    }
    // The IV travels as the algorithm's OCTET STRING parameter; RC4 has none.
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    const int ivLength = EVP_CIPHER_get_iv_length(cipher.get());
    if (ivLength > 0) {
        const ASN1_TYPE* parameter = encrypted->algorithm->parameter;
        if (parameter == nullptr ||
            ASN1_TYPE_get_octetstring(parameter, iv, ivLength) != ivLength) {
            QO_LOG_TEXT("QoXCAPI_Decrypt", "the content cipher's IV is missing");
            return kStatusDecryptFailed;
        }
    }
    if (EVP_DecryptInit_ex2(context.get(), cipher.get(), nullptr, nullptr, nullptr) <= 0 ||
        EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(contentKey.bytes.size())) <=
            0 ||
        EVP_DecryptInit_ex2(context.get(), nullptr, contentKey.bytes.data(),
                            ivLength > 0 ? iv : nullptr, nullptr) <= 0) {
        // A content key of the wrong length: the key transport gave garbage.
        QO_LOG_SYS("QoXCAPI_Decrypt", "EVP_DecryptInit_ex2", ERR_get_error());
        return kStatusDecryptFailed;
    }
    const ASN1_OCTET_STRING* body = encrypted->enc_data;
    const int bodyLength = ASN1_STRING_length(body);
    plain.bytes.resize(static_cast<std::size_t>(bodyLength) +
                       static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher.get())));
    int written = 0;
    int last = 0;
    if (EVP_DecryptUpdate(context.get(), plain.bytes.data(), &written, ASN1_STRING_get0_data(body),
                          bodyLength) <= 0 ||
        EVP_DecryptFinal_ex(context.get(), plain.bytes.data() + written, &last) <= 0) {
        QO_LOG_SYS("QoXCAPI_Decrypt", "EVP_DecryptFinal_ex", ERR_get_error());
        plain.wipe();
        return kStatusDecryptFailed;
    }
    plain.bytes.resize(static_cast<std::size_t>(written + last));
    return kStatusOk;
}

bool namesCertificate(const PKCS7_RECIP_INFO* info, const QoCertContext& cert) {
    const PKCS7_ISSUER_AND_SERIAL* id = info->issuer_and_serial;
    return id != nullptr && X509_NAME_cmp(id->issuer, X509_get_issuer_name(cert.x509())) == 0 &&
           ASN1_INTEGER_cmp(id->serial, X509_get0_serialNumber(cert.x509())) == 0;
}

} // namespace

int QoXCAPI_Encrypt(const QoHandle* recipient, const unsigned char* data, std::size_t length,
                    std::uint32_t algorithm, QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    const int status = qoxCAPICheckHandle(recipient, QO_HANDLE_CERTIFICATE);
    if (status != kStatusOk)
        return status;
    std::vector<std::uint8_t> der;
    const int made = encryptTo(*qoxCAPIHandleCertificate(recipient), data, length, algorithm, der);
    return made != kStatusOk ? made : qoxCAPIPutOutput(out, der.data(), der.size(), false);
}

int QoXCAPI_EncryptToCertificate(const char* certText, const unsigned char* data,
                                 std::size_t length, std::uint32_t algorithm, QoBlob* base64) {
    return_val_if_fail(certText != nullptr && base64 != nullptr, kStatusBadArgument);
    QoCertContext holder;
    const QoCertContext* cert = nullptr;
    int status = qocapi::resolveCertificate(nullptr, certText, holder, cert);
    if (status != kStatusOk)
        return status;
    std::vector<std::uint8_t> der;
    status = encryptTo(*cert, data, length, algorithm, der);
    return status != kStatusOk ? status : putBase64(der, base64);
}

int QoXCAPI_EncryptToSelectedCertificate(const char* subject, std::uint32_t storeFlags,
                                         std::uint32_t selectFlags, const unsigned char* data,
                                         std::size_t length, std::uint32_t algorithm,
                                         std::uint32_t keyUsage, QoBlob* base64) {
    return_val_if_fail(base64 != nullptr, kStatusBadArgument);
    if (cipherForCode(algorithm) == nullptr)
        return kStatusBadArgument; // before any dialog: nothing could be sent
    qocapi::UniqueHandle stores;
    qocapi::UniqueHandle recipient;
    int status = QoXCAPI_LoadStore(
        storeFlags != 0 ? storeFlags : QO_STORE_USER_ROOT_SHORTCUT | QO_STORE_USER_CA_SHORTCUT,
        stores.put(), 0);
    if (status == kStatusOk)
        status = qoxCAPIGetCertificate(stores.get(), subject, nullptr, nullptr, selectFlags,
                                       qoxCAPIKeyUsageSwitch() ? keyUsage : 0, recipient.put());
    std::vector<std::uint8_t> der;
    if (status == kStatusOk)
        status =
            encryptTo(*qoxCAPIHandleCertificate(recipient.get()), data, length, algorithm, der);
    return status != kStatusOk ? status : putBase64(der, base64);
}

int QoXCAPI_Decrypt(const QoHandle* storeSet, const unsigned char* der, std::size_t length,
                    QoBlob* content, QoHandle** recipient) {
    return_val_if_fail(content != nullptr, kStatusBadArgument);
    if (recipient != nullptr)
        *recipient = nullptr;
    int status = qoxCAPICheckHandle(storeSet, QO_HANDLE_STORE_SET);
    if (status != kStatusOk)
        return status;
    if (der == nullptr || length == 0 || length > LONG_MAX)
        return kStatusBadArgument;

    const unsigned char* cursor = der;
    OsslPtr<PKCS7> message(d2i_PKCS7(nullptr, &cursor, static_cast<long>(length)));
    if (!message || !PKCS7_type_is_enveloped(message.get()) || message->d.enveloped == nullptr ||
        message->d.enveloped->enc_data == nullptr) {
        QO_LOG_SYS("QoXCAPI_Decrypt", "d2i_PKCS7", ERR_get_error());
        return kStatusDecryptFailed;
    }
    const PKCS7_ENVELOPE* envelope = message->d.enveloped;

    // Every certificate of the set that a recipient of the message names,
    // in store order; the first whose key opens and takes the content key
    // is the recipient.
    const auto* set = static_cast<const QoStoreSet*>(storeSet->object);
    std::vector<QoCertContext> all;
    for (std::uint32_t i = 0; i < set->count; ++i) {
        if (set->stores[i].store)
            (void)set->stores[i].store->certificates(all); // an unreadable store names no one
    }
    int outcome = kStatusNoPrivateKey;
    SecretBytes contentKey;
    const QoCertContext* chosen = nullptr;
    for (int r = 0; r < sk_PKCS7_RECIP_INFO_num(envelope->recipientinfo) && chosen == nullptr;
         ++r) {
        const PKCS7_RECIP_INFO* info = sk_PKCS7_RECIP_INFO_value(envelope->recipientinfo, r);
        if (OBJ_obj2nid(info->key_enc_algor->algorithm) != NID_rsaEncryption)
            continue; // only PKCS#1 v1.5 key transport, as the envelopes we make
        for (const QoCertContext& cert : all) {
            if (!namesCertificate(info, cert))
                continue;
            std::shared_ptr<qo::platform::PrivateKey> key;
            const int opened = qoxCAPIGetPrivateKey(&cert, &key);
            if (opened != kStatusOk) {
                if (outcome == kStatusNoPrivateKey)
                    outcome = opened == kStatusNoPrivateKey ? opened : kStatusDecryptFailed;
                continue;
            }
            outcome = unwrapContentKey(*key, info->enc_key, contentKey);
            if (outcome == kStatusOk) {
                chosen = &cert;
                break;
            }
            // The user's own answer ends the search: no other dialog follows.
            if (outcome == kStatusCancelled || outcome == kStatusPinBlocked)
                return outcome;
        }
    }
    if (chosen == nullptr)
        return outcome;

    SecretBytes plain;
    status = decryptContent(envelope->enc_data, contentKey, plain);
    contentKey.wipe();
    if (status != kStatusOk)
        return status;
    qocapi::UniqueHandle certificate;
    if (recipient != nullptr) {
        status = qocapi::verify::certificateHandle(*chosen, certificate.put());
        if (status != kStatusOk)
            return status;
    }
    status = qoxCAPIPutOutput(content, plain.bytes.data(), plain.bytes.size(), true);
    if (status == kStatusOk && recipient != nullptr)
        *recipient = certificate.release();
    return status;
}

int QoXCAPI_DecryptEnvelope(const char* base64, std::size_t length, std::uint32_t keyUsage,
                            QoBlob* content, QoHandle** recipient) {
    return_val_if_fail(base64 != nullptr && content != nullptr, kStatusBadArgument);
    if (recipient != nullptr)
        *recipient = nullptr;
    qocapi::UniqueBlob der;
    int status = qobase64_decode(base64, length, der.put());
    if (status != kStatusOk)
        return status;
    qocapi::UniqueHandle stores;
    status = QoXCAPI_LoadStore(
        QO_STORE_USER_ROOT | QO_STORE_USER_CA | QO_STORE_USER_MY | QO_STORE_FILE, stores.put(), 0);
    if (status != kStatusOk)
        return status;
    qocapi::UniqueBlob plain;
    qocapi::UniqueHandle cert;
    status = QoXCAPI_Decrypt(stores.get(), der.data(), der.size(), plain.put(), cert.put());
    if (status != kStatusOk)
        return status;
    // The recipient's certificate must allow what the page asks of it;
    // otherwise the content stays closed.
    X509* x = qoxCAPIHandleCertificate(cert.get())->x509();
    if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) &&
        (X509_get_key_usage(x) & keyUsage) != keyUsage)
        return kStatusKeyUsageMissing;
    status = qoxCAPIPutOutput(content, plain.data(), plain.size(), true);
    if (status == kStatusOk && recipient != nullptr)
        *recipient = cert.release();
    return status;
}
