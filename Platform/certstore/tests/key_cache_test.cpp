// Decoded software keys kept between opens: a key is shared while its
// container's files are unchanged and never used again once they change.
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "cert_test_support.h"
#include "key_cache.h"
#include "platform/file_state.h"
#include "platform/folders.h"
#include "platform/key_provider.h"
#include "platform/openssl_scope.h"

using namespace qo::platform;
using keyimpl::ContainerFacts;
using keyimpl::ContainerState;
using keyimpl::DecodedKeyCache;

namespace {

const char* const kProvider = kSoftwareKeyStorageProvider;

OsslPtr<EVP_PKEY> newEcKey() {
    return OsslPtr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

std::string containerFile(const std::string& container, const char* suffix) {
    return dataFolder() + "/Keys/KSP/" + container + suffix;
}

std::vector<std::uint8_t> pkcs8Der(EVP_PKEY* key) {
    OsslPtr<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    unsigned char* der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    OpensslMemory<unsigned char> owned(der);
    if (length <= 0)
        return {};
    return std::vector<std::uint8_t>(der, der + length);
}

std::vector<std::uint8_t> spkiDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    OpensslMemory<unsigned char> owned(der);
    if (length <= 0)
        return {};
    return std::vector<std::uint8_t>(der, der + length);
}

std::shared_ptr<PrivateKey> open(const std::string& container) {
    std::shared_ptr<PrivateKey> key;
    EXPECT_EQ(openPrivateKey({container, kProvider, 0, 0, 0}, key), CertStatus::Ok) << container;
    return key;
}

// The EVP_PKEY behind an exportable key: equal pointers mean one decode.
OsslPtr<EVP_PKEY> evpOf(const std::shared_ptr<PrivateKey>& key) {
    return OsslPtr<EVP_PKEY>(key ? key->exportKey() : nullptr);
}

std::vector<std::uint8_t> publicKeyOf(const std::shared_ptr<PrivateKey>& key) {
    std::vector<std::uint8_t> spki;
    EXPECT_EQ(key->publicKeyInfo(spki), CertStatus::Ok);
    return spki;
}

// Signs a digest with `key` and checks the signature against `expected`.
bool signsFor(const std::shared_ptr<PrivateKey>& key, EVP_PKEY* expected) {
    const std::vector<std::uint8_t> digest = certtest::sha256("key cache");
    std::vector<std::uint8_t> signature;
    if (key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature) !=
        CertStatus::Ok)
        return false;
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(expected, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

// Every container the tests change, made once and left alone until the file
// clock has moved past its times: only then may its key be kept.
struct Containers {
    std::map<std::string, OsslPtr<EVP_PKEY>> keys;

    Containers() {
        for (const char* name :
             {"shared", "replaced", "in-place", "renamed-over", "donor", "description", "deleted"})
            add(name, nullptr);
        add("protected", "container password");
        waitUntilSettled();
    }

    void add(const std::string& name, const char* password) {
        OsslPtr<EVP_PKEY> key = newEcKey();
        ASSERT_TRUE(key);
        ASSERT_EQ(importKey(kProvider, name, false, key.get(), 0, true, password), CertStatus::Ok);
        keys[name] = std::move(key);
    }

    void waitUntilSettled() {
        for (const auto& [name, key] : keys) {
            for (const char* suffix : {".p8", ".meta"}) {
                FileState state;
                while (readFileState(containerFile(name, suffix), state) && !settled(state))
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
};

Containers& containers() {
    static Containers* made = new Containers;
    return *made;
}

class KeyCache : public testing::Test {
protected:
    void SetUp() override {
        containers();
        forgetCachedKeys();
    }
    void TearDown() override { forgetCachedKeys(); }
};

// A kept key is one decoded key shared by every open, its private numbers
// in OpenSSL's secure heap; forgetting frees it once no one uses it, and a
// key in use keeps working.
TEST_F(KeyCache, UnchangedContainerSharesOneDecodedKeyUntilForgotten) {
    EVP_PKEY* original = containers().keys["shared"].get();
    // (CRYPTO_secure_used crashes before the secure heap is set up.)
    const std::size_t secureBefore = CRYPTO_secure_malloc_initialized() ? CRYPTO_secure_used() : 0;
    auto first = open("shared");
    auto second = open("shared");
    ASSERT_TRUE(first && second);
    OsslPtr<EVP_PKEY> firstKey = evpOf(first);
    ASSERT_TRUE(firstKey);
    EXPECT_EQ(firstKey.get(), evpOf(second).get());
    EXPECT_TRUE(signsFor(second, original));
    // The first open set the secure heap up, unless the system refused it.
    if (CRYPTO_secure_malloc_initialized()) {
        EXPECT_GT(CRYPTO_secure_used(), secureBefore);
    }

    forgetCachedKeys();
    auto third = open("shared");
    ASSERT_TRUE(third);
    EXPECT_NE(evpOf(third).get(), firstKey.get());
    EXPECT_TRUE(signsFor(first, original));
    EXPECT_TRUE(signsFor(third, original));

    if (CRYPTO_secure_malloc_initialized()) {
        // Nothing but the kept key and the keys in hand holds secure memory.
        first.reset();
        second.reset();
        firstKey.reset();
        third.reset();
        const std::size_t keptOnly = CRYPTO_secure_used();
        EXPECT_GT(keptOnly, 0u);
        forgetCachedKeys();
        EXPECT_LT(CRYPTO_secure_used(), keptOnly);
    }
}

// Each way a container's files can change after its key was kept; the next
// open must see what the files now hold, never the kept key, and the key
// opened before the change keeps signing with its own key.
TEST_F(KeyCache, ChangedContainerIsReadAfresh) {
    struct Change {
        const char* container;
        std::function<void(EVP_PKEY* replacement)> apply;
        bool keyReplaced;     // else the same key
        bool exportableAfter; // what the description says afterwards
        bool gone = false;    // the container no longer exists
    };
    const Change changes[] = {
        {"replaced",
         [](EVP_PKEY* replacement) {
             ASSERT_EQ(importKey(kProvider, "replaced", false, replacement, 0, true, nullptr),
                       CertStatus::Ok);
         },
         true, true},
        // Same inode, same size, and the old modification time put back:
        // only the change time tells.
        {"in-place",
         [](EVP_PKEY* replacement) {
             const std::string file = containerFile("in-place", ".p8");
             struct stat before {};
             ASSERT_EQ(stat(file.c_str(), &before), 0);
             const std::vector<std::uint8_t> der = pkcs8Der(replacement);
             ASSERT_EQ(static_cast<off_t>(der.size()), before.st_size);
             const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, der.data(), der.size()), static_cast<ssize_t>(der.size()));
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(futimens(fd, times), 0);
             close(fd);
             struct stat after {};
             ASSERT_EQ(stat(file.c_str(), &after), 0);
             ASSERT_EQ(after.st_ino, before.st_ino);
             ASSERT_EQ(after.st_size, before.st_size);
             ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
         },
         true, true},
        // Another container's settled file moved over this one.
        {"renamed-over",
         [](EVP_PKEY*) {
             ASSERT_EQ(rename(containerFile("donor", ".p8").c_str(),
                              containerFile("renamed-over", ".p8").c_str()),
                       0);
         },
         true, true},
        // The exportable flag lives in the description beside the key.
        {"description",
         [](EVP_PKEY*) {
             const std::string meta = containerFile("description", ".meta");
             std::string text = certtest::readText(meta);
             const std::size_t flag = text.find("exportable=1");
             ASSERT_NE(flag, std::string::npos);
             text.replace(flag, 12, "exportable=0");
             certtest::writeText(meta, text);
         },
         false, false},
        {"deleted",
         [](EVP_PKEY*) { ASSERT_EQ(deleteContainer(kProvider, "deleted", false), CertStatus::Ok); },
         false, false, true},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.container);
        EVP_PKEY* original = containers().keys[change.container].get();
        auto before = open(change.container);
        ASSERT_TRUE(before);
        OsslPtr<EVP_PKEY> beforeKey = evpOf(before);
        ASSERT_EQ(evpOf(open(change.container)).get(), beforeKey.get()); // kept

        OsslPtr<EVP_PKEY> replacement = newEcKey();
        change.apply(replacement.get());
        EVP_PKEY* expected = original;
        if (std::string(change.container) == "renamed-over")
            expected = containers().keys["donor"].get();
        else if (change.keyReplaced)
            expected = replacement.get();

        std::shared_ptr<PrivateKey> after;
        const CertStatus status = openPrivateKey({change.container, kProvider, 0, 0, 0}, after);
        EXPECT_TRUE(signsFor(before, original));
        if (change.gone) {
            EXPECT_EQ(status, CertStatus::NotFound);
            EXPECT_EQ(after, nullptr);
            continue;
        }
        ASSERT_EQ(status, CertStatus::Ok);
        EXPECT_EQ(publicKeyOf(after), spkiDer(expected));
        EXPECT_TRUE(signsFor(after, expected));
        EXPECT_EQ(after->exportable(), change.exportableAfter);
        OsslPtr<EVP_PKEY> afterKey = evpOf(after);
        EXPECT_EQ(afterKey != nullptr, change.exportableAfter);
        EXPECT_NE(afterKey.get(), beforeKey.get());
    }
}

// A password-protected key opens only for the key object given the password.
TEST_F(KeyCache, ProtectedContainerIsNeverKept) {
    auto first = open("protected");
    ASSERT_TRUE(first);
    const char password[] = "container password";
    ASSERT_EQ(first->setPin(password, sizeof password - 1), CertStatus::Ok);
    ASSERT_TRUE(signsFor(first, containers().keys["protected"].get()));

    auto second = open("protected");
    ASSERT_TRUE(second);
    const std::vector<std::uint8_t> digest = certtest::sha256("key cache");
    std::vector<std::uint8_t> signature;
    EXPECT_EQ(second->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
              CertStatus::PinRequired);
    ASSERT_EQ(second->setPin(password, sizeof password - 1), CertStatus::Ok);
    EXPECT_NE(evpOf(first).get(), evpOf(second).get());
}

// ---- The cache's own bookkeeping, with a clock of the test's choosing ----

ContainerState settledState(ino_t inode) {
    ContainerState state;
    state.key.ino = inode;
    state.key.size = 138;
    state.key.mtime.tv_sec = 1000;
    state.key.ctime.tv_sec = 1000;
    return state;
}

TEST(DecodedKeyCacheBookkeeping, KeepsTheMostRecentlyUsedEightForFiveMinutes) {
    OsslPtr<EVP_PKEY> key = newEcKey();
    ASSERT_TRUE(key);
    DecodedKeyCache cache;
    const auto start = DecodedKeyCache::Clock::time_point() + std::chrono::hours(1);
    ContainerFacts facts;
    auto has = [&](int n, DecodedKeyCache::Clock::time_point now) {
        return cache.find("key " + std::to_string(n), settledState(n), facts, now) != nullptr;
    };
    for (int n = 0; n < 8; ++n)
        cache.store("key " + std::to_string(n), settledState(n), key.get(), facts, start);
    EXPECT_EQ(cache.size(), 8u);
    ASSERT_TRUE(has(0, start)); // now the most recently used
    cache.store("key 8", settledState(8), key.get(), facts, start);
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_FALSE(has(1, start)); // the least recently used gave way
    EXPECT_TRUE(has(0, start));
    EXPECT_TRUE(has(8, start));

    const auto later = start + std::chrono::minutes(4);
    EXPECT_TRUE(has(0, later));
    // Unused for five minutes: gone; used four minutes ago: still there.
    EXPECT_FALSE(has(2, start + std::chrono::minutes(5)));
    EXPECT_TRUE(has(0, start + std::chrono::minutes(8)));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(DecodedKeyCacheBookkeeping, OnlySettledEqualStatesFindTheKey) {
    OsslPtr<EVP_PKEY> key = newEcKey();
    ASSERT_TRUE(key);
    DecodedKeyCache cache;
    const auto now = DecodedKeyCache::Clock::now();
    ContainerFacts facts;
    facts.exportable = true;

    // A state whose times are not yet past could repeat for other content.
    ContainerState fresh = settledState(1);
    fresh.key.mtime.tv_sec = fresh.key.ctime.tv_sec = time(nullptr);
    cache.store("fresh", fresh, key.get(), facts, now);
    EXPECT_EQ(cache.find("fresh", fresh, facts, now), nullptr);

    ContainerState withMeta = settledState(2);
    withMeta.haveMeta = true;
    withMeta.meta = withMeta.key;
    withMeta.meta.ino = 3;
    cache.store("kept", withMeta, key.get(), facts, now);
    ContainerFacts found;
    OsslPtr<EVP_PKEY> same = cache.find("kept", withMeta, found, now);
    EXPECT_EQ(same.get(), key.get());
    EXPECT_TRUE(found.exportable);

    // Any difference drops the entry for good, even if the old state returns.
    ContainerState changedMeta = withMeta;
    changedMeta.meta.ctime.tv_nsec = 1;
    EXPECT_EQ(cache.find("kept", changedMeta, found, now), nullptr);
    EXPECT_EQ(cache.find("kept", withMeta, found, now), nullptr);
    EXPECT_EQ(cache.size(), 0u);
}

} // namespace
