/*
 * Supplies the file and text helpers behind the certificate stores: a per-thread record of the
 * last failing system call, status names, reversible file-name escaping, lookup and creation of
 * user and machine folders, whole-file reads and atomic replacement, folder listing, a folder-wide
 * lock, and base64 and hex text. Failures go through failErrno or setOpenSslError, which store the
 * function and code in the thread-local record before returning a CertStatus. Callers should
 * therefore read lastSysError() on the same thread right after a failure. The user data folder is
 * cached behind a mutex, keyed on XDG_DATA_HOME and HOME, and rechecked at most every 10 ms.
 */
#include "store_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/atomic_file.h"
#include "platform/digits.h"
#include "platform/folders.h"
#include "platform/secure_wipe.h"

namespace qo::platform {

namespace {
// Thread-local, so a failure recorded on one thread never overwrites what another thread reads
// back.
thread_local SysError tLastError;
}

const SysError& lastSysError() {
    return tLastError;
}

void setLastSysError(const char* function, unsigned long code) {
    // A null function name is stored as empty text.
    tLastError.function = function != nullptr ? function : "";
    tLastError.code = code;
}

const char* certStatusName(CertStatus status) {
    switch (status) {
    case CertStatus::Ok:
        return "Ok";
    case CertStatus::NotFound:
        return "NotFound";
    case CertStatus::Exists:
        return "Exists";
    case CertStatus::AccessDenied:
        return "AccessDenied";
    case CertStatus::Cancelled:
        return "Cancelled";
    case CertStatus::WrongPassword:
        return "WrongPassword";
    case CertStatus::BadEncoding:
        return "BadEncoding";
    case CertStatus::PinIncorrect:
        return "PinIncorrect";
    case CertStatus::PinLocked:
        return "PinLocked";
    case CertStatus::PinRequired:
        return "PinRequired";
    case CertStatus::TokenRemoved:
        return "TokenRemoved";
    case CertStatus::UnknownProvider:
        return "UnknownProvider";
    case CertStatus::Unsupported:
        return "Unsupported";
    case CertStatus::IoError:
        return "IoError";
    case CertStatus::Failed:
        return "Failed";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "?";
}

namespace certio {

namespace {

bool keepByte(unsigned char c, std::size_t index) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-')
        return true;
    // A leading dot is escaped ("." becomes "%2E"), so no encoded name starts with a dot, which
    // listFolder would skip.
    return c == '.' && index != 0; // never a hidden or "." / ".." name
}

} // namespace

// Example: "my cert" becomes "my%20cert", and '%' itself becomes "%25", so decodeName can reverse
// every output without ambiguity.
std::string encodeName(const std::string& name) {
    using qo::platform::kUpperHexDigits;
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (keepByte(c, i)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kUpperHexDigits[c >> 4];
            out += kUpperHexDigits[c & 0xF];
        }
    }
    return out;
}

bool decodeName(const std::string& encoded, std::string& name) {
    name.clear();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            name += encoded[i];
            continue;
        }
        // Two characters must follow the '%': for "ab%4" at i = 2, i + 2 = 4 is not below the size
        // 4, so this returns false.
        if (i + 2 >= encoded.size())
            return false;
        int hi = qo::platform::hexDigitValue(encoded[i + 1]);
        int lo = qo::platform::hexDigitValue(encoded[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        name += static_cast<char>(hi * 16 + lo);
        // Skips the two hex digits; the loop's own increment then moves past the escape.
        i += 2;
    }
    return true;
}

namespace {

// A folder that already is what makePrivateFolder would make: a real
// directory (not a symlink) of ours with mode 0700. Anything else goes the
// long way, which creates or repairs it.
bool isPrivateFolder(const std::string& path) {
    struct stat st {};
    // lstat keeps a symlink from passing as a directory; masking with 07777 means extra bits such
    // as setgid (02700) also fail the check.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 07777) == 0700;
}

// dataFolder() walks and creates every component of the path on each call;
// every store and container operation needs it. Its answer depends only on
// the environment and the folder itself, so it is kept for the same
// environment while the folder still checks out. One request asks several
// times within microseconds: a check made a moment ago stands.
constexpr std::chrono::milliseconds kFolderRecheck{10};

// Presence flags make an unset variable differ from an empty one ("0" versus "1"), and the NUL
// keeps the two values from running together. The slow dataFolder call runs outside the lock, so
// two threads may both make it and the last writer wins. An empty answer is never reused, because
// the fast path needs a non-empty folder.
std::string cachedDataFolder() {
    static std::mutex lock;
    static std::string key;
    static std::string folder;
    static std::chrono::steady_clock::time_point checkedAt;
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::string environment = std::string(data != nullptr ? "1" : "0") +
                              (data != nullptr ? data : "") + '\0' + (home != nullptr ? "1" : "0") +
                              (home != nullptr ? home : "");
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!folder.empty() && key == environment) {
            // Within 10 ms of the last check, the cached path is returned without touching the
            // filesystem.
            if (now - checkedAt < kFolderRecheck)
                return folder;
            // Once the 10 ms have passed, the cached folder is checked again; if it no longer
            // passes, the code falls through to dataFolder.
            if (isPrivateFolder(folder)) {
                checkedAt = now;
                return folder;
            }
        }
    }
    std::string fresh = qo::platform::dataFolder();
    std::lock_guard<std::mutex> guard(lock);
    key = environment;
    folder = fresh;
    checkedAt = now;
    return fresh;
}

} // namespace

std::string userFolder(const std::string& sub) {
    std::string base = cachedDataFolder();
    // An empty base gives an empty path, which makeFolder reports as IoError with ENOENT recorded.
    return base.empty() ? std::string() : base + "/" + sub;
}

std::string machineFolder(const std::string& sub) {
    // Unlike userFolder, this path is neither cached nor checked here.
    return qo::platform::machineFolder() + "/" + sub;
}

CertStatus statusFromErrno(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
        return CertStatus::AccessDenied;
    case ENOENT:
        return CertStatus::NotFound;
    default:
        return CertStatus::IoError;
    }
}

CertStatus failErrno(const char* function) {
    // errno is captured before any other call can change it.
    int err = errno;
    setLastSysError(function, static_cast<unsigned long>(err));
    return statusFromErrno(err);
}

void setOpenSslError(const char* function) {
    // Takes the newest queued error, then clears the whole queue so stale entries cannot surface
    // in a later call.
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    setLastSysError(function, code);
}

CertStatus makeFolder(const std::string& path, bool machine) {
    if (path.empty()) {
        setLastSysError("dataFolder", ENOENT);
        return CertStatus::IoError;
    }
    if (!machine) {
        // The quick check avoids calling makePrivateFolder when the folder is already in its final
        // state.
        if (isPrivateFolder(path) || qo::platform::makePrivateFolder(path))
            return CertStatus::Ok;
        return failErrno("makePrivateFolder");
    }
    // Machine state is readable by every user and writable by root only.
    struct stat existing {};
    // An existing directory is accepted as it is, without checking its mode or owner.
    if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return CertStatus::Ok;
    // Creates each prefix that ends before a '/', then the full path: "/var/lib/x" tries "/var",
    // "/var/lib" and "/var/lib/x". Starting at 1 skips the root. The 0755 mode is still reduced by
    // the umask.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return failErrno("mkdir");
    }
    struct stat st {};
    // EEXIST also covers a plain file with that name, so the result is checked again to make sure
    // it is a directory.
    if (stat(path.c_str(), &st) != 0)
        return failErrno("stat");
    if (!S_ISDIR(st.st_mode)) {
        setLastSysError("stat", ENOTDIR);
        return CertStatus::IoError;
    }
    return CertStatus::Ok;
}

CertStatus checkWritable(const std::string& path) {
    std::string probe = path;
    // Walks up to the first component that exists: "/a/b/c" tries "/a/b", then "/a", and stops at
    // a slash in position 0, falling back to checking the root.
    while (!probe.empty()) {
        struct stat st {};
        if (stat(probe.c_str(), &st) == 0) {
            if (access(probe.c_str(), W_OK | X_OK) == 0)
                return CertStatus::Ok;
            return failErrno("access");
        }
        std::size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            break;
        probe.resize(slash);
    }
    if (access("/", W_OK) == 0)
        return CertStatus::Ok;
    return failErrno("access");
}

CertStatus readFile(const std::string& path, std::vector<std::uint8_t>& out) {
    // Key containers come through here: the bytes go straight into one
    // buffer sized from the file, and a buffer outgrown is wiped, so no copy
    // of a key is left behind on the stack or the heap.
    if (!out.empty())
        wipeSecret(out.data(), out.size());
    out.clear();
    // O_NOFOLLOW makes a symlink in the final component fail (ELOOP), which statusFromErrno maps
    // to IoError.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return failErrno("open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failErrno("fstat");
    // One byte more than the size, so that the end shows in the first read.
    std::vector<std::uint8_t> buffer(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1
                                                    : std::size_t{4096});
    std::size_t used = 0;
    for (;;) {
        // Doubles the buffer and wipes the old one after copying, so no stale copy of the secret
        // is left in freed memory.
        if (used == buffer.size()) {
            std::vector<std::uint8_t> larger(buffer.size() * 2);
            std::copy(buffer.begin(), buffer.end(), larger.begin());
            wipeSecret(buffer.data(), buffer.size());
            buffer.swap(larger);
        }
        ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            CertStatus status = failErrno("read");
            // Only the first `used` bytes were ever filled, so only they are wiped; `out` stays
            // empty from the clear above.
            wipeSecret(buffer.data(), used);
            return status;
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    // Shrinking a vector does not reallocate, so the data stays in its single allocation.
    buffer.resize(used);
    out.swap(buffer);
    return CertStatus::Ok;
}

CertStatus writeFileAtomic(const std::string& path, const std::uint8_t* data, std::size_t length,
                           int mode) {
    const int error =
        replaceFileContents(path, std::string_view(reinterpret_cast<const char*>(data), length),
                            static_cast<mode_t>(mode));
    if (error == 0)
        return CertStatus::Ok;
    // A nonzero result is handled as an errno value, so failErrno records it and maps it to a
    // status.
    errno = error;
    return failErrno("replaceFileContents");
}

CertStatus removeFile(const std::string& path) {
    // A file that is already missing yields NotFound, through ENOENT.
    if (unlink(path.c_str()) == 0)
        return CertStatus::Ok;
    return failErrno("unlink");
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    // Any failure to open reads the same as an empty folder.
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        // Skips every name that starts with a dot, including "." and "..", and the ".lock" file
        // made by FolderLock.
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

FolderLock::FolderLock(const std::string& folder) {
    // The lock file is created with mode 0600 if absent and is never removed. flock below blocks
    // until the lock is exclusive and is retried on EINTR. Callers must check status() before
    // relying on the lock.
    fd_.reset(::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) {
        status_ = failErrno("open");
        return;
    }
    int rc;
    do
        rc = flock(fd_.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        status_ = failErrno("flock");
}

std::string base64(const std::uint8_t* data, std::size_t length) {
    if (length == 0)
        return std::string();
    // Four output characters per three input bytes, rounded up, plus one byte for the NUL that
    // EVP_EncodeBlock writes. Example: 5 bytes gives 9, and n = 8 trims it to 8.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                            static_cast<int>(length));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool unbase64(const std::string& text, std::vector<std::uint8_t>& out) {
    out.clear();
    if (text.empty())
        return true;
    // Only unbroken blocks of four characters are accepted: no whitespace and no missing padding.
    if (text.size() % 4 != 0)
        return false;
    out.resize(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return false;
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    // EVP_DecodeBlock also counts the bytes that come from padding, so they are taken off: "QQ=="
    // gives n = 3, padding 2, one byte left.
    out.resize(static_cast<std::size_t>(n) - padding);
    return true;
}

// Two lowercase digits per byte, high nibble first: 0xA5 becomes "a5".
std::string hexLower(const std::uint8_t* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

} // namespace certio
} // namespace qo::platform
