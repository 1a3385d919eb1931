// Typed handles of the crypto layers and the output buffer convention. Every
// object that crosses an operation boundary travels in a QoHandle and is
// freed by qoxCAPIReleaseHandle (or owned by a qocapi::UniqueHandle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/certificate.h"

enum QoHandleType : std::int32_t {
    QO_HANDLE_CERTIFICATE = 1,
    QO_HANDLE_PKCS7 = 4,
    QO_HANDLE_SIGNER_INFO = 5,
    QO_HANDLE_PRIVATE_KEY = 6,
    QO_HANDLE_PUBLIC_KEY = 7,
    QO_HANDLE_STORE_SET = 8,
    QO_HANDLE_HASH = 9,
    QO_HANDLE_SYMMETRIC_KEY = 10,
    QO_HANDLE_PKCS12 = 11,
    QO_HANDLE_HMAC = 14
};

// Output buffer: the caller passes (length, data). With data null the
// operation allocates the result (malloc) and stores both; with data set and
// length too small it stores the required length and returns 5003 without
// writing. Text results are NUL-terminated: `length` then counts the text
// without the NUL, and a caller's buffer must have room for length + 1 (the
// required length stored with 5003 includes the NUL).
struct QoBlob {
    std::size_t length = 0;
    unsigned char* data = nullptr;
};

// Wipes and frees an allocated result, leaving the blob empty.
void qoxCAPIFreeBlob(QoBlob* blob);
// Frees a text or array an operation allocated (wiping texts is the
// caller's business when they held secrets).
void qoxCAPIFree(void* memory);

// A handle of one of the types above; what it holds is the layers' own.
struct QoHandle;

// Releases the handle and what it holds. Null is a no-op.
void qoxCAPIReleaseHandle(QoHandle* handle);
// Releases `count` handles and the array itself (as returned by the
// several-certificate selections).
void qoxCAPIReleaseHandles(QoHandle** handles, std::uint32_t count);
// 0 when `handle` and its object are set and of `type`; 5005 or 5006 otherwise.
[[nodiscard]] int qoxCAPICheckHandle(const QoHandle* handle, std::int32_t type);

// Type 1: a certificate with its properties.
using QoCertContext = qo::platform::Certificate;

// The certificate of a certificate handle; null for a null handle or a
// handle of another type. It lives as long as the handle.
const QoCertContext* qoxCAPIHandleCertificate(const QoHandle* handle);

namespace qocapi {

// Owner of a result the layers allocated (the QoBlob convention above):
// wiped and freed when the owner goes.
class UniqueBlob {
public:
    UniqueBlob() = default;
    ~UniqueBlob() { qoxCAPIFreeBlob(&blob_); }
    UniqueBlob(const UniqueBlob&) = delete;
    UniqueBlob& operator=(const UniqueBlob&) = delete;

    // For an operation's output: what was held is freed first, and the
    // operation allocates the result.
    QoBlob* put() {
        qoxCAPIFreeBlob(&blob_);
        return &blob_;
    }
    const unsigned char* data() const { return blob_.data; }
    std::size_t size() const { return blob_.data != nullptr ? blob_.length : 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }

private:
    QoBlob blob_;
};

// Owner of one handle: released when the owner goes.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(QoHandle* handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    QoHandle* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // For an operation's "out" parameter: what was held is released first.
    QoHandle** put() {
        reset();
        return &handle_;
    }
    void reset(QoHandle* handle = nullptr) { qoxCAPIReleaseHandle(std::exchange(handle_, handle)); }
    [[nodiscard]] QoHandle* release() { return std::exchange(handle_, nullptr); }

private:
    QoHandle* handle_ = nullptr;
};

// Owner of the handle array a several-certificate selection returns.
class UniqueHandles {
public:
    UniqueHandles() = default;
    ~UniqueHandles() { reset(); }
    UniqueHandles(const UniqueHandles&) = delete;
    UniqueHandles& operator=(const UniqueHandles&) = delete;

    QoHandle* operator[](std::uint32_t i) const { return handles_[i]; }
    std::uint32_t count() const { return handles_ != nullptr ? count_ : 0; }
    // For an operation's "out" parameters (array and count): what was held
    // is released first.
    QoHandle*** put() {
        reset();
        return &handles_;
    }
    std::uint32_t* putCount() { return &count_; }
    void reset() {
        if (handles_ != nullptr)
            qoxCAPIReleaseHandles(std::exchange(handles_, nullptr), count_);
        count_ = 0;
    }

private:
    QoHandle** handles_ = nullptr;
    std::uint32_t count_ = 0;
};

} // namespace qocapi
