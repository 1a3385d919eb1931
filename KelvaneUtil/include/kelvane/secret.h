// A byte buffer for secrets (keys, PINs, passwords, request texts) that wipes
// itself when it is destroyed or reassigned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "platform/secure_wipe.h"

namespace kelvane {

class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::string bytes) : bytes_(std::move(bytes)) {}
    ~SecretBuffer() { wipe(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.wipe();
        }
        return *this;
    }

    // Wipes the whole capacity, not only the current size: appends may have
    // left copies of earlier content behind the end.
    void wipe() {
        bytes_.resize(bytes_.capacity());
        if (!bytes_.empty())
            qo::platform::wipeSecret(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

    // Appends, wiping the old storage when the buffer has to grow.
    void append(const char* data, std::size_t length) {
        if (bytes_.size() + length > bytes_.capacity()) {
            std::string grown;
            grown.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + length));
            grown.assign(bytes_);
            wipe();
            bytes_ = std::move(grown);
        }
        bytes_.append(data, length);
    }

    const char* c_str() const { return bytes_.c_str(); }
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const std::string& str() const { return bytes_; }

private:
    std::string bytes_;
};

} // namespace kelvane
