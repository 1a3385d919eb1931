// PKCS#12 blobs read into a memory store. The keys stay in memory with the
// certificates they belong to: nothing of the blob reaches the disk.
#include <cstdlib>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "platform/key_provider.h"
#include "platform/openssl_scope.h"
#include "platform/pkcs12_reader.h"
#include "platform/random.h"
#include "store_internal.h"
#include "store_io.h"

namespace qo::platform {

namespace {

// The stacks of a PKCS#12 blob free their elements with them.
struct Pkcs7StackFree {
    void operator()(STACK_OF(PKCS7) * stack) const { sk_PKCS7_pop_free(stack, PKCS7_free); }
};
using Pkcs7Stack = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree>;

struct SafeBagStackFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * stack) const {
        sk_PKCS12_SAFEBAG_pop_free(stack, PKCS12_SAFEBAG_free);
    }
};
using SafeBagStack = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackFree>;

// Returns the bag's localKeyID attribute bytes, or an empty vector when the bag has none or it is
// not an OCTET STRING; openPkcs12Store pairs keys with certificates by these bytes.
std::vector<std::uint8_t> localKeyIdOf(const PKCS12_SAFEBAG* bag) {
    std::vector<std::uint8_t> out;
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (attr != nullptr && attr->type == V_ASN1_OCTET_STRING) {
        const ASN1_OCTET_STRING* id = attr->value.octet_string;
        out.assign(id->data, id->data + id->length);
    }
    return out;
}

// The friendly name comes back from OpenSSL in a newly allocated string that OpensslMemory frees;
// a bag without one gives an empty string.
std::string friendlyNameOf(const PKCS12_SAFEBAG* bag) {
    std::string out;
    if (OpensslMemory<char> name{PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))})
        out = name.get();
    return out;
}

Pkcs12Failure readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLength,
                       Pkcs12Contents& out, int depth) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
            OsslPtr<EVP_PKEY> key;
            // A plain key bag holds the PKCS#8 structure itself; a shrouded one is first decrypted
            // with the password readPkcs12 settled on.
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
                const PKCS8_PRIV_KEY_INFO* plain = PKCS12_SAFEBAG_get0_p8inf(bag);
                if (plain != nullptr)
                    key.reset(EVP_PKCS82PKEY(plain));
            } else {
                OsslPtr<PKCS8_PRIV_KEY_INFO> info(PKCS12_decrypt_skey(bag, pass, passLength));
                if (!info) {
                    certio::setOpenSslError("PKCS12_decrypt_skey");
                    return Pkcs12Failure::KeyUndecryptable;
                }
                key.reset(EVP_PKCS82PKEY(info.get()));
            }
            if (!key) {
                certio::setOpenSslError("EVP_PKCS82PKEY");
                return Pkcs12Failure::BagUnreadable;
            }
            out.keys.push_back({std::move(key), localKeyIdOf(bag), friendlyNameOf(bag)});
            break;
        }
        case NID_certBag: {
            // Certificate bags of any other type are skipped without error.
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
                break;
            OsslPtr<X509> cert(PKCS12_SAFEBAG_get1_cert(bag));
            if (!cert) {
                certio::setOpenSslError("PKCS12_SAFEBAG_get1_cert");
                return Pkcs12Failure::BagUnreadable;
            }
            out.certs.push_back({std::move(cert), localKeyIdOf(bag), friendlyNameOf(bag)});
            break;
        }
        case NID_safeContentsBag:
            // Nested lists are read down to depth 4 (depths 0 to 4); bags nested deeper are
            // skipped rather than failing, which bounds the recursion whatever the input.
            if (depth < 4) {
                const Pkcs12Failure failure =
                    readBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passLength, out, depth + 1);
                if (failure != Pkcs12Failure::None)
                    return failure;
            }
            break;
        default:
            break; // CRL and secret bags carry nothing a store holds
        }
    }
    return Pkcs12Failure::None;
}

// Gives each imported key its own container name, "pkcs12-" plus the hex of 16 random bytes; if
// random bytes cannot be had, every key gets the same fixed name.
std::string newContainerName() {
    unsigned char bytes[16];
    if (!qo::platform::randomBytes(bytes, sizeof bytes))
        return "pkcs12-key";
    return "pkcs12-" + certio::hexLower(bytes, sizeof bytes);
}

} // namespace

// Loads OpenSSL's legacy provider once per process so blobs using older encryption algorithms can
// be read, with fallbacks kept so the default algorithms stay available. A failed load is ignored
// and its queued errors cleared.
void loadPkcs12LegacyAlgorithms() {
    static std::once_flag once;
    std::call_once(once, [] {
        static OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        ERR_clear_error();
        // Unloaded when the process ends or this library is unloaded; at exit
        // this runs before OpenSSL's own clean-up, which was registered first.
        if (legacy != nullptr)
            std::atexit([] { OSSL_PROVIDER_unload(legacy); });
    });
}

Pkcs12Failure readPkcs12(const std::uint8_t* data, std::size_t length, const char* password,
                         Pkcs12Contents& out) {
    // out is reset first and filled only after every safe was read, so any failure leaves it
    // empty.
    out = Pkcs12Contents{};
    loadPkcs12LegacyAlgorithms();
    ERR_clear_error();
    // An empty or null buffer is reported as malformed without asking OpenSSL.
    if (data == nullptr || length == 0) {
        setLastSysError("d2i_PKCS12", 0);
        return Pkcs12Failure::Malformed;
    }
    const unsigned char* p = data;
    OsslPtr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(length)));
    if (!p12) {
        certio::setOpenSslError("d2i_PKCS12");
        return Pkcs12Failure::Malformed;
    }

    // An empty password may have been written as an empty text or as none.
    const char* pass = password != nullptr ? password : "";
    // The MAC is tried first with the password as text. If that fails and the password is empty,
    // it is tried again with no password; when that passes, pass becomes null so the same absent
    // password is used for every later decryption.
    if (PKCS12_mac_present(p12.get())) {
        if (PKCS12_verify_mac(p12.get(), pass, -1) != 1) {
            if (pass[0] == '\0' && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
                pass = nullptr;
            } else {
                certio::setOpenSslError("PKCS12_verify_mac");
                return Pkcs12Failure::WrongPassword;
            }
        }
    }
    // -1 lets OpenSSL take the length of the text itself; a null password needs length 0.
    const int passLength = pass != nullptr ? -1 : 0;

    Pkcs7Stack safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes) {
        certio::setOpenSslError("PKCS12_unpack_authsafes");
        return Pkcs12Failure::NoSafes;
    }
    Pkcs12Contents contents;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        SafeBagStack bags;
        const int nid = OBJ_obj2nid(safe->type);
        // Plain data safes are unpacked directly, encrypted ones with the password; a safe of any
        // other content type is skipped.
        if (nid == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(safe));
        } else if (nid == NID_pkcs7_encrypted) {
            bags.reset(PKCS12_unpack_p7encdata(safe, pass, passLength));
        } else {
            continue;
        }
        // A plain safe that will not unpack is a damaged blob; an encrypted one that will not
        // unpack is a decryption failure, which openPkcs12Store reports as a wrong password.
        if (!bags) {
            if (nid == NID_pkcs7_data) {
                certio::setOpenSslError("PKCS12_unpack_p7data");
                return Pkcs12Failure::BagUnreadable;
            }
            certio::setOpenSslError("PKCS12_unpack_p7encdata");
            return Pkcs12Failure::SafeUndecryptable;
        }
        const Pkcs12Failure failure = readBags(bags.get(), pass, passLength, contents, 0);
        if (failure != Pkcs12Failure::None)
            return failure;
    }
    out = std::move(contents);
    return Pkcs12Failure::None;
}

// Builds a memory store from the blob: each certificate gets at most one key, each key goes to at
// most one certificate, and every certificate is added even without a key. Decryption failures
// become WrongPassword and every other read failure BadEncoding.
CertStatus openPkcs12Store(const std::uint8_t* data, std::size_t length, const char* password,
                           std::unique_ptr<CertStore>& out) {
    out.reset();
    Pkcs12Contents contents;
    switch (readPkcs12(data, length, password, contents)) {
    case Pkcs12Failure::None:
        break;
    case Pkcs12Failure::WrongPassword:
    case Pkcs12Failure::SafeUndecryptable:
    case Pkcs12Failure::KeyUndecryptable:
        return CertStatus::WrongPassword;
    default:
        return CertStatus::BadEncoding;
    }

    auto store = createMemoryStore("PKCS12");
    // keyUsed keeps a key that fits two certificates from being attached to both; the first
    // certificate in blob order gets it.
    std::vector<bool> keyUsed(contents.keys.size(), false);
    for (Pkcs12Cert& entry : contents.certs) {
        Certificate cert = Certificate::fromX509(entry.cert.get());
        if (!cert.valid())
            return CertStatus::BadEncoding;
        cert.properties().friendlyName = entry.friendlyName;
        for (std::size_t k = 0; k < contents.keys.size(); ++k) {
            Pkcs12Key& key = contents.keys[k];
            // A localKeyID match is preferred. Only when either side lacks an ID are the
            // certificate's public key and the private key compared, so two differing IDs never
            // match even if the keys pair.
            bool matches = !entry.localKeyId.empty() && entry.localKeyId == key.localKeyId;
            if (!matches && (entry.localKeyId.empty() || key.localKeyId.empty()))
                matches = X509_check_private_key(entry.cert.get(), key.key.get()) == 1;
            // X509_check_private_key queues errors on a mismatch; they are cleared so they are not
            // left on the thread's error queue for later calls.
            ERR_clear_error();
            if (!matches || keyUsed[k])
                continue;
            keyUsed[k] = true;
            // RSA keys are described with the RSA provider, its provider type and the exchange
            // spec; any other key with the key storage provider and zero for both, as the provider
            // table lists them.
            const bool rsa = EVP_PKEY_get_base_id(key.key.get()) == EVP_PKEY_RSA;
            KeyProvInfo info;
            info.container = newContainerName();
            info.provider = rsa ? kEnhancedRsaAesProvider : kSoftwareKeyStorageProvider;
            info.providerType = rsa ? kProvRsaAes : 0;
            info.keySpec = rsa ? kKeySpecExchange : 0;
            cert.properties().keyProv = info;
            if (cert.properties().friendlyName.empty())
                cert.properties().friendlyName = key.friendlyName;
            // makeMemoryKey takes its own reference and the key is marked exportable, so the key
            // lives on with the certificate after contents is freed.
            cert.attachKey(makeMemoryKey(key.key.get(), true));
            break;
        }
        // A certificate the store cannot take would silently be missing.
        if (CertStatus added = store->add(cert, AddMode::UseExisting); added != CertStatus::Ok)
            return added;
    }
    out = std::move(store);
    return CertStatus::Ok;
}

} // namespace qo::platform
