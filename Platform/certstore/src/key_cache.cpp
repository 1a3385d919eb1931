#include "key_cache.h"

#include <openssl/crypto.h>

#include "platform/key_provider.h"
#include "platform/log_sink.h"
#include "platform/no_destructor.h"

namespace qo::platform::keyimpl {

namespace {

// The private numbers of a decoded RSA 4096 key take under 2 KiB there, an
// EC key's a few dozen bytes; the rest of the process (the TLS handshakes'
// ephemeral keys, the random generator's seed) adds little. OpenSSL does not
// fall back to ordinary memory when the secure heap is full, so it is sized
// far beyond the eight cached keys.
constexpr std::size_t kSecureHeapBytes = 256 * 1024;
constexpr std::size_t kSecureHeapMinimumBlock = 16;

} // namespace

bool ContainerState::operator==(const ContainerState& other) const {
    return haveMeta == other.haveMeta && key == other.key && (!haveMeta || meta == other.meta);
}

bool readContainerState(const std::string& keyPath, const std::string& metaPath,
                        ContainerState& out) {
    out = ContainerState();
    if (!readFileState(keyPath, out.key))
        return false;
    out.haveMeta = readFileState(metaPath, out.meta);
    return true;
}

OsslPtr<EVP_PKEY> DecodedKeyCache::find(const std::string& keyPath, const ContainerState& state,
                                        ContainerFacts& facts, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock_);
    dropIdle(now);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->keyPath != keyPath)
            continue;
        if (!(it->state == state)) {
            entries_.erase(it);
            return nullptr;
        }
        it->lastUse = now;
        entries_.splice(entries_.begin(), entries_, it);
        EVP_PKEY_up_ref(it->key.get());
        facts = it->facts;
        return OsslPtr<EVP_PKEY>(it->key.get());
    }
    return nullptr;
}

void DecodedKeyCache::store(const std::string& keyPath, const ContainerState& state, EVP_PKEY* key,
                            const ContainerFacts& facts, Clock::time_point now) {
    if (key == nullptr)
        return;
    // Two writes within one tick of the file clock can leave equal states
    // for different contents; only a state whose times are safely past
    // proves that the next equal state means the same bytes.
    const bool trusted = settled(state.key) && (!state.haveMeta || settled(state.meta));
    std::lock_guard<std::mutex> guard(lock_);
    dropIdle(now);
    entries_.remove_if([&](const Entry& entry) { return entry.keyPath == keyPath; });
    if (!trusted)
        return;
    if (entries_.size() >= kCapacity)
        entries_.pop_back();
    EVP_PKEY_up_ref(key);
    entries_.push_front(Entry{keyPath, state, OsslPtr<EVP_PKEY>(key), facts, now});
}

void DecodedKeyCache::forget(const std::string& keyPath) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.remove_if([&](const Entry& entry) { return entry.keyPath == keyPath; });
}

void DecodedKeyCache::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
}

std::size_t DecodedKeyCache::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

void DecodedKeyCache::dropIdle(Clock::time_point now) {
    entries_.remove_if([&](const Entry& entry) { return now - entry.lastUse >= kIdleLimit; });
}

DecodedKeyCache& decodedKeyCache() {
    // Never destroyed: OpenSSL may be cleaned up before static destructors
    // run at exit. The component empties it when its last object goes.
    static NoDestructor<DecodedKeyCache> cache;
    return *cache;
}

void useSecureHeap() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (CRYPTO_secure_malloc_initialized())
            return;
        switch (CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimumBlock)) {
        case 1:
            break;
        case 2:
            platformLog(LogLevel::Warning, "Key cache: ",
                        "the secure heap could not be locked into memory (memlock limit)");
            break;
        default:
            platformLog(LogLevel::Warning,
                        "Key cache: ", "no secure heap; decoded keys stay in ordinary memory");
            break;
        }
    });
}

} // namespace qo::platform::keyimpl

namespace qo::platform {

void forgetCachedKeys() {
    keyimpl::decodedKeyCache().clear();
}

} // namespace qo::platform
