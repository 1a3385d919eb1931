// Base64, PEM and the object codec.
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/digits.h"
#include "platform/openssl_scope.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"

namespace {

// Lists, separated by ";", the PEM titles QoXCAPI_Decode tries in order for each handle type;
// signer infos and unknown types get null, which makes QoXCAPI_Decode read the text as bare
// base64.
const char* titlesAccepted(std::int32_t type) {
    switch (type) {
    case QO_HANDLE_CERTIFICATE:
        return "CERTIFICATE;X509 CERTIFICATE";
    case QO_HANDLE_PKCS7:
        return "PKCS7";
    case QO_HANDLE_PRIVATE_KEY:
        return "RSA PRIVATE KEY;DSA PUBLIC KEY;ENCRYPTED PRIVATE KEY;PRIVATE KEY";
    case QO_HANDLE_PUBLIC_KEY:
        return "PUBLIC KEY;RSA PUBLIC KEY;DSA PUBLIC KEY";
    default:
        return nullptr;
    }
}

// Picks the title for PEM output: a private key record whose key is absent or RSA is labelled "RSA
// PRIVATE KEY", any other algorithm "PRIVATE KEY"; other types get "", which makes QoXCAPI_Encode
// write bare base64.
const char* titleWritten(const QoHandle* handle) {
    switch (handle->type) {
    case QO_HANDLE_CERTIFICATE:
        return "CERTIFICATE";
    case QO_HANDLE_PKCS7:
        return "PKCS7";
    case QO_HANDLE_PRIVATE_KEY: {
        const auto* record = static_cast<const QoPrivateKeyRecord*>(handle->object);
        return record->key && record->key->algorithm() != qo::platform::KeyAlgorithm::Rsa
                   ? "PRIVATE KEY"
                   : "RSA PRIVATE KEY";
    }
    case QO_HANDLE_PUBLIC_KEY:
        return "PUBLIC KEY";
    default:
        return "";
    }
}

int decodePrivateKey(const std::vector<std::uint8_t>& der, QoHandle** out) {
    const unsigned char* p = der.data();
    const qo::platform::OsslPtr<EVP_PKEY> key(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    if (!key) {
        QO_LOG_SYS("QoXCAPI_DecodeObject", "d2i_AutoPrivateKey", ERR_get_error());
        // Clearing the OpenSSL error queue after logging keeps this failure from being reported
        // again by a later, unrelated call.
        ERR_clear_error();
        return kStatusMalformedText;
    }
    std::unique_ptr<QoPrivateKeyRecord> record(new (std::nothrow) QoPrivateKeyRecord);
    if (!record) {
        QO_LOG_MALLOC("QoXCAPI_DecodeObject");
        return kStatusNoMemory;
    }
    // Held in memory only: the key exists for the operation that decoded it.
    record->key = qo::platform::makeMemoryKey(key.get(), true);
    std::snprintf(record->containerName, sizeof record->containerName, "%s",
                  "privatekey.rsa.qocapi.tundrel.brellix");
    // RSA keys take the name and type of the default provider when one can be acquired; if none
    // can, those fields keep their defaults. The provider is released as soon as they are copied.
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        char name[512] = {};
        QoProvider* provider = nullptr;
        if (qoxCAPIAcquireDefaultProvider(nullptr, nullptr, &provider, name, sizeof name) ==
            kStatusOk) {
            std::snprintf(record->providerName, sizeof record->providerName, "%s", name);
            record->providerType = provider->provider->type;
            qoxCAPIReleaseProvider(provider);
        }
        record->keySpec = qo::platform::kKeySpecExchange;
    } else {
        std::snprintf(record->providerName, sizeof record->providerName, "%s",
                      qo::platform::kSoftwareKeyStorageProvider);
        record->keySpec = QO_KEYSPEC_CNG;
        // The record is usable without its table (the key signs by itself):
        // a table that cannot be loaded stays absent.
        (void)qocapi::loadKeyStorage(record->cng);
    }
    // wrapRecord takes over the record, so nothing more is freed here on either outcome.
    return qocapi::wrapRecord(QO_HANDLE_PRIVATE_KEY, std::move(record), &kQoPrivateKeyMethods, out);
}

int decodePublicKey(const std::vector<std::uint8_t>& der, QoHandle** out) {
    const unsigned char* p = der.data();
    // Tries a SubjectPublicKeyInfo first, then a bare RSA public key.
    qo::platform::OsslPtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) {
        // A failed d2i call may have moved p, so it is reset to the start before the second
        // attempt.
        p = der.data();
        key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    }
    if (!key) {
        QO_LOG_SYS("QoXCAPI_DecodeObject", "d2i_PUBKEY", ERR_get_error());
        ERR_clear_error();
        return kStatusMalformedText;
    }
    // After a success, this discards the error left behind by a failed first attempt.
    ERR_clear_error();
    std::unique_ptr<QoPublicKeyRecord> record(new (std::nothrow) QoPublicKeyRecord{std::move(key)});
    if (!record) {
        QO_LOG_MALLOC("QoXCAPI_DecodeObject");
        return kStatusNoMemory;
    }
    return qocapi::wrapRecord(QO_HANDLE_PUBLIC_KEY, std::move(record), &kQoPublicKeyMethods, out);
}

// A PKCS#7 or a SignerInfo: the decoded object and a copy of its DER.
template <typename Record, typename Object>
int decodeWithDer(std::int32_t type, Object* (*d2i)(Object**, const unsigned char**, long),
                  const char* d2iName, const QoHandleMethods* methods,
                  const std::vector<std::uint8_t>& der, QoHandle** out) {
    const unsigned char* p = der.data();
    // Record::Owner holds the parsed object; the record then keeps it together with a copy of the
    // input DER, which later code reuses as-is.
    typename Record::Owner object(d2i(nullptr, &p, static_cast<long>(der.size())));
    if (!object) {
        QO_LOG_SYS("QoXCAPI_DecodeObject", d2iName, ERR_get_error());
        ERR_clear_error();
        return kStatusMalformedText;
    }
    std::unique_ptr<Record> record(new (std::nothrow) Record{std::move(object), der});
    if (!record) {
        QO_LOG_MALLOC("QoXCAPI_DecodeObject");
        return kStatusNoMemory;
    }
    return qocapi::wrapRecord(type, std::move(record), methods, out);
}

} // namespace

int qobase64_encode(const unsigned char* data, std::size_t length, QoBlob* out) {
    if (out == nullptr || (data == nullptr && length > 0))
        return kStatusBadArgument;
    // Every 3 input bytes become 4 characters with the last group padded, so 5 bytes give
    // 4*((5+2)/3) = 8 characters; the reserve adds room for the line breaks.
    const std::size_t chars = 4 * ((length + 2) / 3);
    std::string text;
    text.reserve(chars + chars / 64 + 2);
    std::size_t lineLength = 0;
    auto put = [&](char c) {
        text += c;
        // A newline follows every 64th character, giving lines of 64 characters.
        if (++lineLength == 64) {
            text += '\n';
            lineLength = 0;
        }
    };
    for (std::size_t i = 0; i < length; i += 3) {
        // Packs up to three bytes into 24 bits; bytes past the end stay zero and only affect
        // padded positions.
        std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length)
            group |= data[i + 2];
        put(qo::platform::kBase64Alphabet[(group >> 18) & 0x3F]);
        put(qo::platform::kBase64Alphabet[(group >> 12) & 0x3F]);
        // The third character is "=" when the group has one byte, and the fourth is "=" when it
        // has fewer than three.
        put(i + 1 < length ? qo::platform::kBase64Alphabet[(group >> 6) & 0x3F] : '=');
        put(i + 2 < length ? qo::platform::kBase64Alphabet[group & 0x3F] : '=');
    }
    // A partial last line also gets a newline; empty input yields empty text with no newline.
    if (lineLength > 0)
        text += '\n';
    return qoxCAPIPutOutput(out, text.data(), text.size(), true);
}

int qobase64_decode(const char* text, std::size_t length, QoBlob* out) {
    if (out == nullptr || (text == nullptr && length > 0))
        return kStatusBadArgument;
    std::size_t significant = 0;
    // CR and LF may appear anywhere and are ignored; every other character, including "=" and
    // anything after it, counts toward the multiple of 4.
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] != '\r' && text[i] != '\n')
            ++significant;
    if (significant % 4 != 0)
        return kStatusBadBase64;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(significant / 4 * 3);
    std::uint32_t group = 0;
    int count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n')
            continue;
        // Decoding stops at the first "=", so characters after the padding are not checked here.
        if (c == '=')
            break;
        // A space is a "+" that went through a form encoder.
        int value = c == ' ' ? 62 : qo::platform::base64DigitValue(static_cast<char>(c));
        if (value < 0)
            return kStatusBadBase64;
        // Each digit adds 6 bits; after four digits the 24 bits are emitted as three bytes.
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // After the last full group, one leftover digit (6 bits) cannot make a byte. Two digits (12
    // bits) make one byte, dropping 4 padding bits: digits 16 and 16 give 1040, and 1040>>4 = 65.
    // Three digits (18 bits) make two bytes.
    if (count == 1)
        return kStatusBadBase64;
    if (count == 2) {
        bytes.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (count == 3) {
        bytes.push_back(static_cast<std::uint8_t>(group >> 10));
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    int status = qoxCAPIPutOutput(out, bytes.data(), bytes.size(), false);
    // The decoded bytes may be key material, so the local copy is wiped once it has been handed to
    // out.
    qo::platform::wipeSecret(bytes.data(), bytes.size());
    return status;
}

int QoXCAPI_Encode(const unsigned char* data, std::size_t length, const char* pemTitle,
                   QoBlob* out) {
    if (out == nullptr || (data == nullptr && length > 0))
        return kStatusBadArgument;
    // A null or empty title gives bare base64 with no armour.
    if (pemTitle == nullptr || pemTitle[0] == '\0')
        return qobase64_encode(data, length, out);
    qocapi::UniqueBlob body;
    int status = qobase64_encode(data, length, body.put());
    if (status != kStatusOk)
        return status;
    // The encoded body already ends with a newline, so the END line always starts on a line of its
    // own.
    std::string text = std::string("-----BEGIN ") + pemTitle + "-----\n";
    text.append(body.view());
    text += std::string("-----END ") + pemTitle + "-----\n";
    status = qoxCAPIPutOutput(out, text.data(), text.size(), true);
    qo::platform::wipeSecret(text.data(), text.size());
    return status;
}

int QoXCAPI_Decode(const char* text, std::size_t length, const char* titleList, QoBlob* out) {
    // A null text is refused even when length is 0.
    return_val_if_fail(out != nullptr && text != nullptr, kStatusBadArgument);
    std::size_t start = 0;
    while (start < length && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    const std::string_view whole(text + start, length - start);
    // Leading whitespace is skipped; text that does not start with "-", or a call without a title
    // list, is read as bare base64.
    if (titleList == nullptr || whole.empty() || whole.front() != '-')
        return qobase64_decode(whole.data(), whole.size(), out);

    const std::string titles = titleList;
    std::size_t pos = 0;
    // Titles are tried in list order; pos = semicolon + 1 passes the end after the last title and
    // ends the loop. Empty titles from ";;" or a trailing ";" are skipped, but a title over 110
    // characters rejects the whole call.
    while (pos <= titles.size()) {
        std::size_t semicolon = titles.find(';', pos);
        if (semicolon == std::string::npos)
            semicolon = titles.size();
        const std::string title = titles.substr(pos, semicolon - pos);
        pos = semicolon + 1;
        if (title.size() > 110)
            return kStatusMalformedText;
        if (title.empty())
            continue;
        const std::string begin = "-----BEGIN " + title + "-----";
        std::size_t at = whole.find(begin);
        // Armour starts a line; the same words inside a body or a header
        // text do not count.
        while (at != std::string_view::npos && at != 0 && whole[at - 1] != '\n')
            at = whole.find(begin, at + 1);
        if (at == std::string_view::npos)
            continue;
        std::size_t bodyStart = at + begin.size();
        const std::string end = "-----END " + title + "-----";
        // Once a BEGIN line for a title is found, a missing END is an error; the remaining titles
        // are not tried.
        std::size_t bodyEnd = whole.find(end, bodyStart);
        if (bodyEnd == std::string_view::npos)
            return kStatusMalformedText;
        // Line breaks right after the BEGIN line are skipped; the body runs up to the END marker,
        // and qobase64_decode ignores any CR or LF inside it.
        while (bodyStart < bodyEnd && (whole[bodyStart] == '\r' || whole[bodyStart] == '\n'))
            ++bodyStart;
        return qobase64_decode(whole.data() + bodyStart, bodyEnd - bodyStart, out);
    }
    // None of the listed titles appeared at the start of a line.
    return kStatusMalformedText;
}

int QoXCAPI_DecodeObject(std::int32_t type, const unsigned char* data, std::size_t length,
                         std::uint32_t flags, QoHandle** out) {
    if (out == nullptr || data == nullptr || length == 0)
        return kStatusBadArgument;
    *out = nullptr;
    if (type != QO_HANDLE_CERTIFICATE && type != QO_HANDLE_PKCS7 && type != QO_HANDLE_SIGNER_INFO &&
        type != QO_HANDLE_PRIVATE_KEY && type != QO_HANDLE_PUBLIC_KEY)
        return kStatusBadArgument;

    std::vector<std::uint8_t> der;
    // With QO_CODEC_TEXT_IN the input is PEM or base64 and is matched against the titles for this
    // type; otherwise it is copied as DER.
    if (flags & QO_CODEC_TEXT_IN) {
        qocapi::UniqueBlob decoded;
        int status = QoXCAPI_Decode(reinterpret_cast<const char*>(data), length,
                                    titlesAccepted(type), decoded.put());
        if (status != kStatusOk)
            return status;
        der.assign(decoded.data(), decoded.data() + decoded.size());
    } else {
        der.assign(data, data + length);
    }
    // Text that decodes to nothing, such as whitespace alone, is refused; certificates report
    // their own status for this case.
    if (der.empty())
        return type == QO_HANDLE_CERTIFICATE ? kStatusCertificateUndecodable : kStatusMalformedText;

    int status = kStatusOk;
    switch (type) {
    case QO_HANDLE_CERTIFICATE: {
        std::unique_ptr<QoCertContext> cert(new (std::nothrow) QoCertContext);
        if (!cert) {
            QO_LOG_MALLOC("QoXCAPI_DecodeObject");
            return kStatusNoMemory;
        }
        if (QoCertContext::fromDer(der.data(), der.size(), *cert) != qo::platform::CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_DecodeObject");
            return kStatusCertificateUndecodable;
        }
        // Certificates get no method table; QoXCAPI_EncodeObject reads their stored DER directly
        // instead.
        return qocapi::wrapRecord(type, std::move(cert), nullptr, out);
    }
    case QO_HANDLE_PKCS7:
        return decodeWithDer<QoPkcs7Record>(type, d2i_PKCS7, "d2i_PKCS7", &kQoPkcs7Methods, der,
                                            out);
    case QO_HANDLE_SIGNER_INFO:
        return decodeWithDer<QoSignerInfoRecord>(
            type, d2i_PKCS7_SIGNER_INFO, "d2i_PKCS7_SIGNER_INFO", &kQoSignerInfoMethods, der, out);
    case QO_HANDLE_PRIVATE_KEY:
        status = decodePrivateKey(der, out);
        // The private key DER is wiped whether or not decoding succeeded.
        qo::platform::wipeSecret(der.data(), der.size());
        return status;
    case QO_HANDLE_PUBLIC_KEY:
        return decodePublicKey(der, out);
    default:
        return kStatusBadArgument;
    }
}

int QoXCAPI_EncodeObject(const QoHandle* handle, std::int32_t expectedType, QoBlob* out,
                         std::uint32_t flags, int pem) {
    // Checks the handle and its expected type before anything is written to out.
    int status = qoxCAPICheckHandle(handle, expectedType);
    if (status != kStatusOk)
        return status;
    if (out == nullptr)
        return kStatusBadArgument;
    qocapi::UniqueBlob der;
    // A certificate is encoded from its stored DER; other types need an encode method, and a
    // handle without one is refused.
    if (handle->type == QO_HANDLE_CERTIFICATE) {
        const auto* cert = static_cast<const QoCertContext*>(handle->object);
        status = qoxCAPIPutOutput(der.put(), cert->der().data(), cert->der().size(), false);
    } else if (handle->methods != nullptr && handle->methods->encode != nullptr) {
        status = handle->methods->encode(handle, der.put());
    } else {
        status = kStatusBadArgument;
    }
    if (status != kStatusOk)
        return status;
    // Without QO_CODEC_TEXT_OUT raw DER is returned; with it the DER is base64-encoded, and
    // wrapped in PEM armour only when pem is nonzero.
    if ((flags & QO_CODEC_TEXT_OUT) == 0)
        return qoxCAPIPutOutput(out, der.data(), der.size(), false);
    return QoXCAPI_Encode(der.data(), der.size(), pem ? titleWritten(handle) : "", out);
}
