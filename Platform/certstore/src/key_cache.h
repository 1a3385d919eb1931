// Decoded software keys kept between signatures. Decoding a container's
// PKCS#8 and OpenSSL's set-up at the first signature with the decoded key
// (RSA blinding and Montgomery values, EC precomputation) cost more than the
// signature itself, and a page signs with the same key again and again.
//
// Only keys stored unencrypted are kept: the file already holds them in the
// clear, so memory holds nothing the disk does not. A key is used again only
// while both of its container's files (.p8 and .meta) are provably unchanged:
// same device, inode, size and nanosecond modification and change times, and
// those times settled (see file_state.h), so that a rewrite within one tick
// of the file clock cannot look unchanged. A replaced, rewritten, renamed or
// deleted container is decoded afresh, or fails as it would uncached.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "platform/file_state.h"
#include "platform/openssl_scope.h"

namespace qo::platform::keyimpl {

// What a container's files looked like when its key was read. A missing
// .meta is a state of its own: one appearing later is a change.
struct ContainerState {
    FileState key;
    FileState meta;
    bool haveMeta = false;

    bool operator==(const ContainerState& other) const;
};

// False when the key file cannot be stat'ed (gone, or its folder unreadable).
[[nodiscard]] bool readContainerState(const std::string& keyPath, const std::string& metaPath,
                                      ContainerState& out);

// What the container's description said, kept with the key: the caller's
// key spec is checked against it on every open. With it the key's encoded
// public key info, which OpenSSL's encoder is slow to make.
struct ContainerFacts {
    std::uint32_t keySpec = 0;
    bool exportable = false;
    bool haveMeta = false;
    std::vector<std::uint8_t> spki;
};

class DecodedKeyCache {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kCapacity = 8;
    static constexpr Clock::duration kIdleLimit = std::chrono::minutes(5);

    DecodedKeyCache() = default;
    DecodedKeyCache(const DecodedKeyCache&) = delete;
    DecodedKeyCache& operator=(const DecodedKeyCache&) = delete;

    // The key stored for `keyPath` with exactly `state`, as a new reference
    // (null when there is none). An entry stored with another state is
    // dropped: that key must never be used again.
    OsslPtr<EVP_PKEY> find(const std::string& keyPath, const ContainerState& state,
                           ContainerFacts& facts, Clock::time_point now);
    // Keeps a reference of `key` for `keyPath`, replacing what was kept for
    // it. Ignored while the state has not settled.
    void store(const std::string& keyPath, const ContainerState& state, EVP_PKEY* key,
               const ContainerFacts& facts, Clock::time_point now);
    // Drops the entry of a container that could not be read.
    void forget(const std::string& keyPath);
    void clear();
    std::size_t size();

private:
    struct Entry {
        std::string keyPath;
        ContainerState state;
        OsslPtr<EVP_PKEY> key;
        ContainerFacts facts;
        Clock::time_point lastUse;
    };

    void dropIdle(Clock::time_point now);

    std::mutex lock_;
    std::list<Entry> entries_; // most recently used first
};

// The cache of this process (of this library copy).
DecodedKeyCache& decodedKeyCache();

// Sets up OpenSSL's secure heap once per process, unless something else
// already did: private numbers of keys decoded afterwards live in locked
// memory that is wiped when freed and left out of core dumps. Without it
// (the set-up failed) keys are decoded into ordinary memory as before.
void useSecureHeap();

} // namespace qo::platform::keyimpl
