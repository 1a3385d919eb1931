// The password-based scheme of the component's members: the fixed IV
// setting, keys from passwords, and whole buffers and files through a key.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/digits.h"
#include "platform/registry.h"
#include "platform/secure_wipe.h"
#include "qocapi/encryption.h"
#include "symmetric_internal.h"

using qo::platform::wipeSecret;

namespace {

constexpr std::size_t kIvLength = 16;
// The default the README documents: the ASCII bytes of "KELVANE1PWDCIPHR".
constexpr unsigned char kDefaultIv[kIvLength] = {0x4B, 0x45, 0x4C, 0x56, 0x41, 0x4E, 0x45, 0x31,
                                                 0x50, 0x57, 0x44, 0x43, 0x49, 0x50, 0x48, 0x52};
// No cipher of the table has a longer block.
constexpr std::size_t kMaxBlock = 16;

bool parseIv(const std::string& text, unsigned char iv[kIvLength]) {
    if (text.size() != 2 * kIvLength)
        return false;
    for (std::size_t i = 0; i < kIvLength; ++i) {
        const int high = qo::platform::hexDigitValue(text[2 * i]);
        const int low = qo::platform::hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        iv[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// A bad setting is read again by every operation: said once per process,
// so that it does not fill the log.
std::atomic<bool> malformedSettingLogged{false};

int keyStatus(const QoHandle* key, std::size_t& block) {
    block = QoXCAPI_SymmetricBlockLength(key);
    if (block > 0)
        return kStatusOk;
    const int status = qoxCAPICheckHandle(key, QO_HANDLE_SYMMETRIC_KEY);
    return status != kStatusOk ? status : kStatusBadArgument;
}

// Waits until the descriptor is ready, for descriptors a caller set
// non-blocking; false when it cannot wait.
bool waitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    for (;;) {
        if (::poll(&entry, 1, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// A positive count, 0 at the end, -1 (errno set) for an error.
ssize_t readSome(int fd, unsigned char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, capacity);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd, POLLIN))
            return -1;
    }
}

bool writeAll(int fd, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t put = ::write(fd, data, length);
        if (put > 0) {
            data += put;
            length -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT))
            continue;
        if (put == 0)
            errno = EIO; // no progress would otherwise mean no end
        return false;
    }
    return true;
}

using Update = int (*)(QoHandle*, const unsigned char*, std::size_t, unsigned char*, std::size_t,
                       std::size_t*);
using Final = int (*)(QoHandle*, unsigned char*, std::size_t, std::size_t*);

Update updateOf(bool encrypt) {
    return encrypt ? QoXCAPI_EncryptUpdate : QoXCAPI_DecryptUpdate;
}
Final finalOf(bool encrypt) {
    return encrypt ? QoXCAPI_EncryptFinal : QoXCAPI_DecryptFinal;
}

} // namespace

void qoxCAPIPasswordCipherIV(unsigned char iv[16]) {
    if (iv == nullptr)
        return;
    using namespace qo::platform;
    RegValue value;
    const RegStatus read =
        regGetValue(Hive::CurrentUser, kQoPasswordCipherIVKey, kQoPasswordCipherIVValue, value);
    if (read == RegStatus::Ok && value.type == RegValue::Type::String && parseIv(value.text, iv))
        return;
    if ((read == RegStatus::Ok || read == RegStatus::BadData) &&
        !malformedSettingLogged.exchange(true))
        QO_LOG_TEXT("qoxCAPIPasswordCipherIV",
                    "PasswordCipherIV is not 32 hexadecimal digits; the default IV is used");
    std::memcpy(iv, kDefaultIv, kIvLength);
}

int qoxCAPIPasswordKey(std::uint32_t algorithm, const char* password, std::size_t passwordLength,
                       QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    qocapi::UniqueHandle key;
    int status = QoXCAPI_GenerateKey(algorithm, password, passwordLength, nullptr, 0, 1,
                                     QO_PASSWORD_CIPHER_FLAGS, key.put());
    if (status != kStatusOk)
        return status;
    unsigned char iv[kIvLength];
    qoxCAPIPasswordCipherIV(iv);
    status = QoXCAPI_SetIV(key.get(), iv);
    if (status == kStatusOk)
        *out = key.release();
    return status;
}

int qoxCAPICipherBuffer(QoHandle* key, bool encrypt, const unsigned char* in, std::size_t length,
                        QoBlob* out) {
    return_val_if_fail(out != nullptr && (in != nullptr || length == 0), kStatusBadArgument);
    std::size_t block = 0;
    int status = keyStatus(key, block);
    if (status != kStatusOk)
        return status;
    // The update takes the input plus a held-back block at most, final two
    // blocks; one byte more for the NUL after a decryption.
    return_val_if_fail(length <= SIZE_MAX - 2 * kMaxBlock - 1, kStatusBadArgument);
    const std::size_t capacity = length + 2 * block + 1;
    auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
    if (buffer == nullptr) {
        QO_LOG_MALLOC("qoxCAPICipherBuffer");
        return kStatusNoMemory;
    }
    std::size_t first = 0;
    std::size_t second = 0;
    status = updateOf(encrypt)(key, in, length, buffer, capacity - 1, &first);
    if (status == kStatusOk)
        status = finalOf(encrypt)(key, buffer + first, capacity - 1 - first, &second);
    const std::size_t total = first + second;
    if (status == kStatusOk && out->data == nullptr) {
        // The caller takes this very buffer: no second copy of the plain text.
        if (!encrypt)
            buffer[total] = '\0';
        out->data = buffer;
        out->length = total;
        return kStatusOk;
    }
    if (status == kStatusOk)
        status = qoxCAPIPutOutput(out, buffer, total, !encrypt);
    else
        qocapi::abandonMessage(key);
    wipeSecret(buffer, capacity);
    std::free(buffer);
    return status;
}

int qoxCAPICipherStream(QoHandle* key, bool encrypt, int inFd, int outFd) {
    std::size_t block = 0;
    int status = keyStatus(key, block);
    if (status != kStatusOk)
        return status;
    return_val_if_fail(inFd >= 0 && outFd >= 0, kStatusBadArgument);
    // One chunk in, one chunk plus what an update or final adds out: the
    // memory stays the same whatever the size of the file.
    constexpr std::size_t kInput = QO_CIPHER_FILE_CHUNK;
    constexpr std::size_t kOutput = QO_CIPHER_FILE_CHUNK + 2 * kMaxBlock;
    std::unique_ptr<unsigned char[]> buffers(new (std::nothrow) unsigned char[kInput + kOutput]);
    if (!buffers) {
        QO_LOG_MALLOC("qoxCAPICipherStream");
        return kStatusNoMemory;
    }
    unsigned char* input = buffers.get();
    unsigned char* output = input + kInput;
    const Update update = updateOf(encrypt);
    std::size_t written = 0;
    for (;;) {
        const ssize_t got = readSome(inFd, input, kInput);
        if (got < 0) {
            QO_LOG_SYS("qoxCAPICipherStream", "read", static_cast<unsigned long>(errno));
            status = kStatusFileNotFound;
            break;
        }
        if (got == 0)
            break;
        status = update(key, input, static_cast<std::size_t>(got), output, kOutput, &written);
        if (status != kStatusOk)
            break;
        if (!writeAll(outFd, output, written)) {
            QO_LOG_SYS("qoxCAPICipherStream", "write", static_cast<unsigned long>(errno));
            status = kStatusFileNotFound;
            break;
        }
    }
    if (status == kStatusOk) {
        status = finalOf(encrypt)(key, output, kOutput, &written);
        if (status == kStatusOk && !writeAll(outFd, output, written)) {
            QO_LOG_SYS("qoxCAPICipherStream", "write", static_cast<unsigned long>(errno));
            status = kStatusFileNotFound;
        }
    }
    if (status != kStatusOk)
        qocapi::abandonMessage(key);
    wipeSecret(buffers.get(), kInput + kOutput);
    return status;
}
