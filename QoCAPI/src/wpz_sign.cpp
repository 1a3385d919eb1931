// The second firm's signatures: the certificate from the stores, chosen by
// organisational unit, or from the user's PKCS#12 file through the cache
// of opened files.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/qoxcrypt.h"
#include "qocapi/signing.h"
#include "wpz_internal.h"

namespace {

// The organisational units tried in the stores, in this order.
constexpr const char* kUnitMzt = "MZT\nOU!=MZT_01\nOU!=MZT_02\nOU!=MZT_03\nOU!=MZT_04";
constexpr const char* kUnitFirm = "Wendmark Securities Co, Ltd.";
constexpr const char* kUnitLvtn = "LVTN";
// The last resort: any certificate of the user issued by the partner
// certificate authority.
constexpr const char* kPartnerIssuer = "OU=Partner Certification Authority";

// These bits choose the certificate source and the dialog behaviour. They are removed before flags
// are passed on to the signing and selection calls.
constexpr std::uint32_t kSourceFlags =
    QO_WPZ_PKCS12 | QO_WPZ_DIALOG_FIRST | QO_WPZ_CONFIGURE_ONLY | QO_WPZ_PREFER_NEWER_CA;
// When this bit is set, the input is treated as base64 text and decoded before signing. It is not
// part of kSourceFlags, so it is also passed on to the signing calls.
constexpr std::uint32_t kBase64Data = 0x1000;

// Set through QoCAPI_WPZSetOrganisationalUnit. unitsToTry uses it only when QO_WPZ_PREFER_NEWER_CA
// is clear.
std::string gUnit;

// ---- The cache of opened files ----------------------------------------------------

constexpr std::size_t kCacheEntries = 30;
using Digest = std::array<unsigned char, 32>;

// One opened PKCS#12 file, found by user ID, the SHA-256 digest of the file bytes and the salted
// digest of the password. It holds handles to the user certificate, the private key and the other
// certificates.
struct CacheEntry {
    std::string userId; // empty: free
    Digest file{};      // the file's bytes
    Digest password{};  // the password that opened it, salted
    qocapi::UniqueXHandle cert;
    qocapi::UniqueXHandle key;
    qocapi::UniqueXHandle store;

    CacheEntry() = default;
    CacheEntry(const CacheEntry&) = delete;
    CacheEntry& operator=(const CacheEntry&) = delete;
    // The source is cleared after the move, so its user ID becomes empty and it counts as a free
    // slot with zeroed digests.
    CacheEntry& operator=(CacheEntry&& other) noexcept {
        userId = std::move(other.userId);
        file = other.file;
        password = other.password;
        cert = std::move(other.cert);
        key = std::move(other.key);
        store = std::move(other.store);
        other.clear();
        return *this;
    }

    // An empty user ID marks the slot as free for slotFor; findEntry never matches it, because
    // user IDs are validated as non-empty.
    void clear() {
        userId.clear();
        file.fill(0);
        password.fill(0);
        cert.reset();
        key.reset();
        store.reset();
    }
};

// A fixed table of 30 slots. `next` advances round-robin and is used only when no slot is the
// user's own and none is free.
struct Cache {
    CacheEntry entries[kCacheEntries];
    std::size_t next = 0; // reused in turn once all are taken
    unsigned char salt[32] = {};
    bool salted = false;
};

Cache& cache() {
    static Cache* instance = new Cache; // lives as long as the process
    return *instance;
}

// SHA-256 of `a` followed by `b`; the second update is skipped when bLength is 0. Returns false
// unless every step succeeds and the digest is exactly 32 bytes.
bool sha256(const unsigned char* a, std::size_t aLength, const unsigned char* b,
            std::size_t bLength, Digest& out) {
    qo::platform::OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    unsigned int length = 0;
    return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), a, aLength) == 1 &&
           (bLength == 0 || EVP_DigestUpdate(ctx.get(), b, bLength) == 1) &&
           EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

// A password is remembered only as a salted digest, the salt made afresh in
// each process.
bool passwordDigest(const char* password, Digest& out) {
    Cache& c = cache();
    if (!c.salted) {
        // If random generation fails, `salted` stays false and the digest fails, so the next call
        // tries again.
        if (!qo::platform::randomBytes(c.salt, sizeof c.salt))
            return false;
        c.salted = true;
    }
    return sha256(c.salt, sizeof c.salt, reinterpret_cast<const unsigned char*>(password),
                  std::strlen(password), out);
}

// The entry of this user for exactly this file; an empty password (the
// "first signature after each start" mode) takes whatever password opened
// it, any other must be the same.
CacheEntry* findEntry(const std::string& userId, const Digest& file, const char* password) {
    Digest typed{};
    // `password` must not be null; openCached passes "" in place of a null password.
    const bool anyPassword = password[0] == '\0';
    if (!anyPassword && !passwordDigest(password, typed))
        return nullptr;
    // Scans all 30 slots; when entries repeat, the first match wins.
    for (CacheEntry& entry : cache().entries)
        if (entry.userId == userId && entry.file == file &&
            (anyPassword || entry.password == typed))
            return &entry;
    return nullptr;
}

// The slot for a user's newly opened file: the user's old one, else a free
// one, else the next in turn.
CacheEntry& slotFor(const std::string& userId) {
    // The user's own slot is reused first, and entries are written only through here, so each user
    // holds at most one entry. When all 30 belong to other users and next is 29, slot 29 is
    // replaced and next wraps to 0.
    Cache& c = cache();
    for (CacheEntry& entry : c.entries)
        if (entry.userId == userId)
            return entry;
    for (CacheEntry& entry : c.entries)
        if (entry.userId.empty())
            return entry;
    CacheEntry& entry = c.entries[c.next];
    c.next = (c.next + 1) % kCacheEntries;
    return entry;
}

void logStep(int status, const char* text, int line) {
    char message[256];
    // Produces text such as "[status]message", then CR LF, then "wpz_sign.cpp:line".
    std::snprintf(message, sizeof message, "[%d]%s\r\n%s:%d", status, text, "wpz_sign.cpp", line);
    QO_LOG_TEXT("Qo_WPZ_Crypt_P12Sign", message);
}

// Logs and returns from the enclosing function on any status other than kStatusOk, with __LINE__
// giving the line where the macro is used.
#define WPZ_STEP(status, text)                                                                     \
    do {                                                                                           \
        if ((status) != kStatusOk) {                                                               \
            logStep((status), (text), __LINE__);                                                   \
            return (status);                                                                       \
        }                                                                                          \
    } while (0)

// The cache entry of the user's file, opened now when it is not cached.
int openCached(const std::string& userId, const unsigned char* pkcs12, std::size_t length,
               const char* password, CacheEntry*& out) {
    out = nullptr;
    Digest file{};
    if (!sha256(pkcs12, length, nullptr, 0, file))
        return kStatusSystemFailure;
    // A null password becomes empty, and an empty password matches a cached entry whatever
    // password opened it.
    const char* typed = password != nullptr ? password : "";
    if (CacheEntry* hit = findEntry(userId, file, typed)) {
        out = hit;
        return kStatusOk;
    }
    // Opened aside first: a failed open (a wrong password) leaves the
    // cache, and the user's entry in it, as it was.
    CacheEntry opened;
    qocapi::UniqueXHandle p12;
    int status = QoXCrypt_DecodeObject(QOX_PKCS12, pkcs12, length, 0, p12.put());
    WPZ_STEP(status, "Qo_WPZ_Crypt_P12Sign QoXCrypt_DecodeObject fail");
    status = QoXCrypt_P12Unpack(p12.get(), typed);
    WPZ_STEP(status, "Qo_WPZ_Crypt_P12Sign QoXCrypt_P12Unpack fail");
    status = QoXCrypt_P12GetPrivateKey(p12.get(), 0, opened.key.put());
    WPZ_STEP(status, "Qo_WPZ_Crypt_P12Sign QoXCrypt_P12GetPrivateKey fail");
    status = QoXCrypt_P12GetOtherCertificates(p12.get(), opened.store.put());
    WPZ_STEP(status, "Qo_WPZ_Crypt_P12Sign QoXCrypt_LoadStore fail");
    status = QoXCrypt_P12GetUserCertificate(p12.get(), 0, opened.cert.put());
    WPZ_STEP(status, "Qo_WPZ_Crypt_P12Sign QoXCrypt_P12GetUserCertificate fail");
    // The digest stored is that of the password actually used, which is the digest of "" when none
    // was given.
    if (!passwordDigest(typed, opened.password))
        return kStatusSystemFailure;
    opened.file = file;
    opened.userId = userId;
    CacheEntry& entry = slotFor(userId);
    entry = std::move(opened);
    // The pointer stays valid until the slot is reused for another file or cleared by
    // QoCAPI_WPZClearCache.
    out = &entry;
    return kStatusOk;
}

// ---- The stores ----------------------------------------------------------------

std::string subjectFor(const std::string& userId, const char* unit) {
    // For example, user "u1" and unit "LVTN" give "CN=u1\nOU=LVTN".
    return "CN=" + userId + "\nOU=" + unit;
}

// The not-after, then not-before, of a store certificate: a negative
// answer when `a` ends (or, ending together, starts) earlier than `b`.
int compareValidity(const QoHandle* a, const QoHandle* b) {
    X509* x = qoxCAPIHandleCertificate(a)->x509();
    X509* y = qoxCAPIHandleCertificate(b)->x509();
    int days = 0, seconds = 0;
    // ASN1_TIME_diff from y to x gives x minus y, so the result is positive when `a` ends later.
    // If `a` ends 3 days after `b`, this returns 3. Equal ends, or a failed diff, fall through to
    // the notBefore comparison.
    if (ASN1_TIME_diff(&days, &seconds, X509_get0_notAfter(y), X509_get0_notAfter(x)) == 1 &&
        (days != 0 || seconds != 0))
        return days != 0 ? days : seconds;
    if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(y), X509_get0_notBefore(x)) == 1)
        return days != 0 ? days : seconds;
    return 0;
}

// The organisational units to try, in order.
std::vector<const char*> unitsToTry(const std::string& userId, std::uint32_t flags,
                                    std::uint32_t keyUsage) {
    // Looks up one certificate for the MZT units and one for LVTN, each chosen by notAfter. The
    // MZT units win only if found and either LVTN is missing or MZT ends (or starts) strictly
    // later; equal validity picks LVTN.
    if ((flags & QO_WPZ_PREFER_NEWER_CA) != 0) {
        qocapi::UniqueHandle mzt;
        qocapi::UniqueHandle lvtn;
        const std::uint32_t select = QO_SELECT_BY_NOT_AFTER;
        const bool haveMzt =
            QoXCAPI_GetUserCertificate(subjectFor(userId, kUnitMzt).c_str(), nullptr, nullptr,
                                       select, keyUsage, mzt.put()) == kStatusOk;
        const bool haveLvtn =
            QoXCAPI_GetUserCertificate(subjectFor(userId, kUnitLvtn).c_str(), nullptr, nullptr,
                                       select, keyUsage, lvtn.put()) == kStatusOk;
        if (haveMzt && (!haveLvtn || compareValidity(mzt.get(), lvtn.get()) > 0))
            return {kUnitMzt, kUnitFirm};
        return {kUnitLvtn};
    }
    if (!gUnit.empty())
        return {gUnit.c_str()};
    return {kUnitMzt, kUnitFirm};
}

// PKCS#7 from the stores: the first unit with a certificate signs; without
// any, the partner authority's certificate of the user.
int signFromStores(const std::string& userId, const unsigned char* data, std::size_t length,
                   std::uint32_t flags, std::uint32_t hashCode, std::uint32_t keyUsage,
                   QoBlob* out) {
    // The source bits are removed, but other caller bits, such as kBase64Data, are passed on to
    // QoCAPI_SignEx.
    const std::uint32_t signFlags = flags & ~kSourceFlags;
    int status = kStatusNoCertificate;
    for (const char* unit : unitsToTry(userId, flags, keyUsage)) {
        status = QoCAPI_SignEx(data, length, subjectFor(userId, unit).c_str(), nullptr, nullptr,
                               nullptr, signFlags, hashCode, keyUsage, out);
        // Any status other than "no certificate" stops the loop, so a signing failure with a found
        // certificate is returned without trying later units.
        if (status != kStatusNoCertificate)
            break;
    }
    // The partner-issuer search runs only when no unit found a certificate.
    if (status == kStatusNoCertificate)
        status = QoCAPI_SignEx(data, length, ("CN=" + userId).c_str(), kPartnerIssuer, nullptr,
                               nullptr, signFlags, hashCode, keyUsage, out);
    if (status != kStatusOk)
        QO_LOG_TEXT("QoCAPI_WPZSign", "QoCAPI_SignEx fail");
    return status;
}

// The store certificate the raw signature is made with, chosen as above.
int storeCertificate(const std::string& userId, std::uint32_t flags, std::uint32_t keyUsage,
                     qocapi::UniqueHandle& cert) {
    // The certificate selection gets the caller's flags with the source bits removed.
    const std::uint32_t select = flags & ~kSourceFlags;
    int status = kStatusNoCertificate;
    for (const char* unit : unitsToTry(userId, flags, keyUsage)) {
        status = QoXCAPI_GetUserCertificate(subjectFor(userId, unit).c_str(), nullptr, nullptr,
                                            select, keyUsage, cert.put());
        if (status != kStatusNoCertificate)
            return status;
    }
    return QoXCAPI_GetUserCertificate(("CN=" + userId).c_str(), kPartnerIssuer, nullptr, select,
                                      keyUsage, cert.put());
}

// Uppercase hex with two digits per byte, so {0x0A, 0xFF} becomes "0AFF".
std::string hexOf(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

// ---- The PKCS#12 file ----------------------------------------------------------

// The data to sign: base64 text decoded first with 0x1000.
int dataToSign(const unsigned char* data, std::size_t length, std::uint32_t flags,
               qocapi::UniqueBlob& decoded, const unsigned char*& input, std::size_t& inputLength) {
    input = data;
    inputLength = length;
    // Without the flag, or with empty data, the caller's bytes are signed as given.
    if ((flags & kBase64Data) == 0 || length == 0)
        return kStatusOk;
    // On failure, `input` still points into `decoded`, and callers check the status before using
    // it.
    const int status = qobase64_decode(reinterpret_cast<const char*>(data), length, decoded.put());
    input = decoded.data();
    inputLength = decoded.size();
    return status;
}

// Reads the record's certsig.p12 (page-path policy).
int readFile(const QoWpzRecord& record, qocapi::UniqueBlob& bytes) {
    const std::string path = record.folder + "/" + kQoWpzFileName;
    char16_t* wide = qocapi::utf8ToUtf16(path);
    if (wide == nullptr)
        return kStatusBadArgument;
    const int status = QoCAPI_readFileAndHash(wide, 0, bytes.put());
    qoxCAPIFree(wide);
    if (status != kStatusOk)
        QO_LOG_TEXT("QoCAPI_WPZSign", "QoXAPI_ReadFileAndHash fail");
    return status;
}

// What one signature with the file makes: the PKCS#7, or the raw signature
// with the certificate's serial number and the certificate.
struct FileSignature {
    bool raw = false;
    // For PKCS#7 this is passed on as the hash code; for a raw signature it is combined with
    // QOX_HASH_DATA.
    std::uint32_t hash = 0; // hash code (PKCS#7) or hash flags (raw)
    QoBlob* out = nullptr;
    // Filled only for raw signatures, and only when every step succeeds.
    std::string* serialHex = nullptr;
    QoBlob* certificate = nullptr;
};

int signWithFile(const std::string& userId, const QoWpzRecord& record, const unsigned char* data,
                 std::size_t length, std::uint32_t flags, const FileSignature& what) {
    qocapi::UniqueBlob bytes;
    int status = readFile(record, bytes);
    if (status != kStatusOk)
        return status;
    // The PKCS#7 path goes through Qo_WPZ_Crypt_P12Sign, which checks its arguments again and uses
    // the same cache of opened files.
    if (!what.raw) {
        status = Qo_WPZ_Crypt_P12Sign(userId.c_str(), bytes.data(), bytes.size(),
                                      record.password.c_str(), data, length, flags & ~kSourceFlags,
                                      what.hash, what.out);
        if (status != kStatusOk)
            QO_LOG_TEXT("QoCAPI_WPZSign", "Qo_WPZ_Crypt_P12Sign fail");
        return status;
    }
    CacheEntry* entry = nullptr;
    // The raw path opens the file through the cache directly, so a file already opened with this
    // password is not unpacked again.
    status = openCached(userId, bytes.data(), bytes.size(), record.password.c_str(), entry);
    qocapi::UniqueBlob decoded;
    const unsigned char* input = nullptr;
    std::size_t inputLength = 0;
    if (status == kStatusOk)
        status = dataToSign(data, length, flags, decoded, input, inputLength);
    qocapi::UniqueBlob signature;
    qocapi::UniqueBlob serial;
    qocapi::UniqueBlob der;
    if (status == kStatusOk)
        status = QoXCrypt_PureSign(entry->key.get(), input, inputLength, what.hash | QOX_HASH_DATA,
                                   signature.put());
    if (status == kStatusOk)
        status = QoXCrypt_CertGetSerialNumber(entry->cert.get(), serial.put());
    if (status == kStatusOk)
        status = QoXCrypt_EncodeObject(entry->cert.get(), 0, nullptr, der.put());
    if (status == kStatusOk)
        status = qobase64_encode(signature.data(), signature.size(), what.out);
    if (status == kStatusOk)
        status = qobase64_encode(der.data(), der.size(), what.certificate);
    // The serial number is written last, so `serialHex` stays empty unless both blobs were
    // encoded.
    if (status == kStatusOk)
        *what.serialHex = hexOf(serial.data(), serial.size());
    return status;
}

// The PKCS#12 path of both flows: which file and password, the dialog when
// the mode asks for it, and one more try after a failure with a stored
// password (mode 1) or a first signature without one (mode 2).
int signWithConfiguredFile(const std::string& userId, const char* valueName, bool haveRecord,
                           QoWpzRecord& record, const unsigned char* data, std::size_t length,
                           std::uint32_t flags, const FileSignature& what) {
    // dialogRan becomes true only after a dialog run succeeds, and only then is the record written
    // back. The password is wiped before each run, so the dialog never shows the old one.
    bool dialogRan = false;
    const auto runDialog = [&]() {
        record.password.wipe();
        const int shown = rqSetCertConfig(userId, record);
        dialogRan = dialogRan || shown == kStatusOk;
        return shown;
    };
    // The dialog is skipped at first only for a stored-mode record, or for a first-use record when
    // QO_WPZ_DIALOG_FIRST is clear. No record, the every-use mode, or that flag sends the user to
    // the dialog first.
    const bool storedPath =
        haveRecord && (record.mode == QO_WPZ_MODE_STORED || (record.mode == QO_WPZ_MODE_FIRST_USE &&
                                                             (flags & QO_WPZ_DIALOG_FIRST) == 0));
    int status = storedPath ? kStatusOk : runDialog();
    if (status == kStatusOk)
        status = signWithFile(userId, record, data, length, flags, what);
    // Mode 1: the stored path or password no longer works; mode 2: the
    // file is not open yet in this run. Either way the user is asked once.
    const bool askAgain = storedPath && status != kStatusOk && status != kStatusCancelled &&
                          (record.mode == QO_WPZ_MODE_STORED ||
                           (status == kStatusWrongPassword && record.password.size() == 0));
    if (askAgain) {
        status = runDialog();
        if (status == kStatusOk)
            status = signWithFile(userId, record, data, length, flags, what);
    }
    // The record is saved after any successful dialog, even when the signature then failed. A
    // failed save replaces the status only when signing succeeded.
    if (dialogRan) {
        const int saved = qoxCAPIWriteWpzRecord(userId, valueName, record);
        if (status == kStatusOk)
            status = saved;
    }
    return status;
}

int configureOnly(const std::string& id, const char* valueName, QoWpzRecord& record) {
    // As in QoCAPI_CertConfig, a password is carried into the dialog only in the stored mode.
    if (record.mode != QO_WPZ_MODE_STORED)
        record.password.wipe();
    int status = rqSetCertConfig(id, record);
    if (status == kStatusOk)
        status = qoxCAPIWriteWpzRecord(id, valueName, record);
    return status;
}

// What both flows do first: check the names and read the record; with
// QO_WPZ_CONFIGURE_ONLY run the configuration dialog alone (`done`).
int beginFlow(const char* userId, const char* valueName, std::uint32_t flags, std::string& id,
              QoWpzRecord& record, bool& haveRecord, bool& done) {
    done = false;
    if (qoxCAPIWpzUserId(userId, id) != kStatusOk || qoxCAPIWpzValueName(valueName) != kStatusOk)
        return kStatusBadArgument;
    const int status = qoxCAPIReadWpzRecord(id, valueName, record);
    // NotFound is not an error here: haveRecord is false and the record starts from defaults.
    haveRecord = status == kStatusOk;
    if (status != kStatusOk && status != kStatusNoCertificate) {
        QO_LOG_TEXT("QoCAPI_WPZSign", "rqxCAPIGetWPZPlaintext fail");
        return status;
    }
    if (!haveRecord)
        record = QoWpzRecord{};
    if ((flags & QO_WPZ_CONFIGURE_ONLY) == 0)
        return kStatusOk;
    done = true;
    // With QO_WPZ_CONFIGURE_ONLY nothing is signed, and the status of the dialog and save becomes
    // the caller's result.
    return configureOnly(id, valueName, record);
}

} // namespace

void QoCAPI_WPZSetOrganisationalUnit(const char* unit) {
    // A null pointer clears the unit, so unitsToTry goes back to the built-in order.
    gUnit = unit != nullptr ? unit : "";
}

const char* QoCAPI_WPZOrganisationalUnit() {
    return gUnit.empty() ? nullptr : gUnit.c_str();
}

// Frees every slot and resets the rotation. The per-process salt is kept, so later digests use the
// same salt.
void QoCAPI_WPZClearCache() {
    Cache& c = cache();
    for (CacheEntry& entry : c.entries)
        entry.clear();
    c.next = 0;
}

int Qo_WPZ_Crypt_P12Sign(const char* userId, const unsigned char* pkcs12, std::size_t pkcs12Length,
                         const char* password, const unsigned char* data, std::size_t length,
                         std::uint32_t flags, std::uint32_t hashCode, QoBlob* out) {
    std::string id;
    // Data may be null only when its length is 0. The user ID gets the same trimming and checks as
    // in the record flow.
    if (out == nullptr || pkcs12 == nullptr || pkcs12Length == 0 ||
        (data == nullptr && length > 0) || qoxCAPIWpzUserId(userId, id) != kStatusOk)
        return kStatusBadArgument;
    CacheEntry* entry = nullptr;
    // A hit in the cache reuses the key and certificates without unpacking the file again.
    int status = openCached(id, pkcs12, pkcs12Length, password, entry);
    if (status != kStatusOk)
        return status;
    qocapi::UniqueBlob decoded;
    const unsigned char* input = nullptr;
    std::size_t inputLength = 0;
    status = dataToSign(data, length, flags, decoded, input, inputLength);
    if (status != kStatusOk)
        return status;
    qocapi::UniqueXHandle pkcs7;
    // Signs with the cached user certificate, private key and other certificates, passing `flags`
    // as the caller gave them.
    status = QoXCrypt_Sign(entry->cert.get(), entry->key.get(), entry->store.get(), input,
                           inputLength, flags, hashCode, pkcs7.put());
    WPZ_STEP(status, "Qo_WPZ_Crypt_P12Sign QoXCrypt_Sign fail");
    qocapi::UniqueBlob der;
    status = QoXCrypt_EncodeObject(pkcs7.get(), 0, nullptr, der.put());
    if (status == kStatusOk)
        status = qobase64_encode(der.data(), der.size(), out);
    // Covers both the DER encoding and the base64 step; on success `out` holds the base64 PKCS#7.
    WPZ_STEP(status, "Qo_WPZ_Crypt_P12Sign QoXCrypt_EncodeObject fail");
    return kStatusOk;
}

int QoCAPI_WPZSign(const char* userId, const char* valueName, const unsigned char* data,
                   std::size_t length, std::uint32_t flags, std::uint32_t hashCode,
                   std::uint32_t keyUsage, QoBlob* out) {
    if (out == nullptr || (data == nullptr && length > 0))
        return kStatusBadArgument;
    std::string id;
    QoWpzRecord record;
    bool haveRecord = false;
    bool done = false;
    int status = beginFlow(userId, valueName, flags, id, record, haveRecord, done);
    if (status != kStatusOk || done)
        return status;
    // Without QO_WPZ_PKCS12, the certificate comes from the stores, and no dialog is shown and no
    // record is written.
    if ((flags & QO_WPZ_PKCS12) == 0)
        return signFromStores(id, data, length, flags, hashCode, keyUsage, out);
    FileSignature what;
    what.hash = hashCode;
    what.out = out;
    return signWithConfiguredFile(id, valueName, haveRecord, record, data, length, flags, what);
}

int QoCAPI_WPZPureSign(const char* userId, const char* valueName, const unsigned char* data,
                       std::size_t length, std::uint32_t flags, std::uint32_t hashFlags,
                       std::uint32_t keyUsage, QoBlob* signature, std::string& serialHex,
                       QoBlob* certificate) {
    serialHex.clear();
    if (signature == nullptr || certificate == nullptr || (data == nullptr && length > 0))
        return kStatusBadArgument;
    std::string id;
    QoWpzRecord record;
    bool haveRecord = false;
    bool done = false;
    int status = beginFlow(userId, valueName, flags, id, record, haveRecord, done);
    if (status != kStatusOk || done)
        return status;
    // The file path returns the raw signature, the serial number in hex and the base64 certificate
    // from the cached PKCS#12 entry.
    if ((flags & QO_WPZ_PKCS12) != 0) {
        FileSignature what;
        what.raw = true;
        what.hash = hashFlags;
        what.out = signature;
        what.serialHex = &serialHex;
        what.certificate = certificate;
        return signWithConfiguredFile(id, valueName, haveRecord, record, data, length, flags, what);
    }
    qocapi::UniqueHandle cert;
    qocapi::UniqueHandle key;
    qocapi::UniqueBlob decoded;
    qocapi::UniqueBlob raw;
    qocapi::UniqueBlob serial;
    const unsigned char* input = nullptr;
    std::size_t inputLength = 0;
    // Picks the certificate in the same unit order as signFromStores, ending with the
    // partner-issuer search.
    status = storeCertificate(id, flags, keyUsage, cert);
    if (status == kStatusOk)
        status = dataToSign(data, length, flags, decoded, input, inputLength);
    if (status == kStatusOk)
        status = QoXCAPI_GetPrivateKey(cert.get(), key.put());
    if (status == kStatusOk)
        status = QoXCAPI_PureSign(key.get(), input, inputLength, nullptr,
                                  (hashFlags & ~QOX_HASH_DATA) | QO_HASH_DATA, raw.put());
    if (status == kStatusOk)
        status = QoXCAPI_CertGetSerialNumber(cert.get(), nullptr, 0, serial.put());
    if (status == kStatusOk)
        status = qobase64_encode(raw.data(), raw.size(), signature);
    if (status == kStatusOk) {
        // The certificate is encoded from the DER bytes the store handle already holds, so no
        // separate encode call is needed.
        const std::vector<std::uint8_t>& der = qoxCAPIHandleCertificate(cert.get())->der();
        status = qobase64_encode(der.data(), der.size(), certificate);
    }
    if (status == kStatusOk)
        serialHex = hexOf(serial.data(), serial.size());
    else
        QO_LOG_TEXT("QoCAPI_WPZPureSign", "store signature fail");
    return status;
}
