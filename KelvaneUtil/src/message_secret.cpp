// The message hash secret: made once per installation, shared by file.
#include "message_secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvane/log.h"
#include "platform/folders.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace {

using qo::platform::UniqueFd;

// The file's name inside the config folder; createSecretFile also builds its hidden candidate name
// from it, adding a random suffix.
constexpr char kSecretFileName[] = "message.secret";
constexpr char kLogPrefix[] = "Message secret: ";

// Used for a file that exists but fails a check; logFailed below is for failed system calls and
// appends the strerror text of the errno it is given.
void logRefused(const std::string& path, const char* why) {
    logError(kLogPrefix, (path + " refused: " + why).c_str());
}

void logFailed(const std::string& what, int error) {
    logError(kLogPrefix, (what + ": " + std::strerror(error)).c_str());
}

// Random bytes with every zero byte drawn again: the secret is hashed as a
// text, which a zero byte would end.
bool makeSecretBytes(unsigned char (&bytes)[kMessageSecretLength]) {
    // The whole buffer is filled first, and only the zero bytes are drawn again one at a time. A
    // failure of the random source returns false with bytes partly filled, and the caller wipes
    // them.
    if (!qo::platform::randomBytes(bytes, sizeof bytes))
        return false;
    for (unsigned char& byte : bytes) {
        while (byte == 0) {
            if (!qo::platform::randomBytes(&byte, 1))
                return false;
        }
    }
    return true;
}

// Writes a complete candidate beside the target and links it into place:
// link() never replaces, so of two programs starting together exactly one
// candidate becomes the file and neither ever reads a half-written one.
// True when a file is in place afterwards, ours or another's.
bool createSecretFile(const std::string& folder, const std::string& path) {
    // bytes holds the secret and is wiped on every path out of this function; tag only makes the
    // candidate's name unique.
    unsigned char bytes[kMessageSecretLength];
    unsigned char tag[8];
    if (!makeSecretBytes(bytes) || !qo::platform::randomBytes(tag, sizeof tag)) {
        qo::platform::wipeSecret(bytes, sizeof bytes);
        logError(kLogPrefix, "no random source");
        return false;
    }
    // Each of the 8 tag bytes becomes two hex digits (0x3f gives "3f"), so the suffix has 16
    // characters. The terminator that snprintf writes with size 3 is overwritten by the next pass.
    char suffix[2 * sizeof tag + 1];
    for (std::size_t i = 0; i < sizeof tag; ++i)
        std::snprintf(suffix + 2 * i, 3, "%02x", tag[i]);
    const std::string candidate = folder + "/." + kSecretFileName + "." + suffix;

    // O_EXCL and O_NOFOLLOW make open fail instead of reusing or following anything already at the
    // candidate name.
    UniqueFd fd(
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        qo::platform::wipeSecret(bytes, sizeof bytes);
        logFailed("cannot create " + candidate, errno);
        return false;
    }
    // The umask may take bits from 0600 but must not leave a reader out.
    bool written = fchmod(fd.get(), 0600) == 0 &&
                   qo::platform::writeAll(fd.get(), bytes, sizeof bytes) && fsync(fd.get()) == 0;
    // errno is saved before wipeSecret and close can change it, so the log names the step that
    // failed.
    int error = errno;
    qo::platform::wipeSecret(bytes, sizeof bytes);
    // A close error counts only when the writes succeeded, so it never replaces an earlier error.
    if (!fd.close() && written) {
        written = false;
        error = errno;
    }
    bool placed = false;
    if (written) {
        // EEXIST means a file, possibly another program's, is already in place; it counts as
        // success because loadMessageSecret checks it when it reads.
        if (link(candidate.c_str(), path.c_str()) == 0 || errno == EEXIST)
            placed = true;
        else
            error = errno;
    }
    // The candidate name is removed on every path; after a successful link the data stays
    // reachable through the target name.
    unlink(candidate.c_str());
    if (!placed) {
        logFailed("cannot make " + path, error);
        return false;
    }
    // Syncing the folder makes the new directory entry durable. If the folder cannot be opened,
    // that is ignored because the file is already placed.
    UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd)
        fsync(folderFd.get());
    return true;
}

// The checks use fstat on the open descriptor, so they describe exactly the file that is then
// read.
bool readSecretFile(int fd, const std::string& path, SecretBuffer& secret) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        logFailed("cannot read " + path, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        logRefused(path, "not a plain file of this user");
        return false;
    }
    // 077 covers all group and other bits: 0640 is refused, while 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0) {
        logRefused(path, "open to group or others (must be 0600)");
        return false;
    }
    if (st.st_size != static_cast<off_t>(kMessageSecretLength)) {
        logRefused(path, "wrong size (must be 71 bytes)");
        return false;
    }
    // One byte more than needed tells a file that grew since the fstat.
    char bytes[kMessageSecretLength + 1];
    std::size_t used = 0;
    // Reads until end of file or until the 72-byte buffer is full, and retries on EINTR. An exact
    // 71-byte file stops on a zero-length read with used at 71; a file that grew fills all 72
    // bytes and is refused.
    for (;;) {
        ssize_t n = read(fd, bytes + used, sizeof bytes - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            qo::platform::wipeSecret(bytes, sizeof bytes);
            logFailed("cannot read " + path, error);
            return false;
        }
        if (n == 0 || used + static_cast<std::size_t>(n) == sizeof bytes) {
            used += static_cast<std::size_t>(n);
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    // A zero byte would end the secret when it is hashed as text, so even a file of the right size
    // is refused if it holds one.
    bool ok =
        used == kMessageSecretLength && std::memchr(bytes, '\0', kMessageSecretLength) == nullptr;
    if (ok)
        secret.append(bytes, kMessageSecretLength);
    qo::platform::wipeSecret(bytes, sizeof bytes);
    if (!ok)
        logRefused(path, used == kMessageSecretLength ? "holds a zero byte" : "wrong size");
    return ok;
}

} // namespace

// Only builds the path; it neither checks nor creates the file.
std::string messageSecretPath() {
    std::string folder = qo::platform::configFolder();
    return folder.empty() ? std::string() : folder + "/" + kSecretFileName;
}

// Wiping first means every false return leaves the buffer empty.
bool loadMessageSecret(SecretBuffer& secret) {
    secret.wipe();
    const std::string folder = qo::platform::configFolder();
    if (folder.empty()) {
        logError(kLogPrefix, "no private config folder");
        return false;
    }
    const std::string path = folder + "/" + kSecretFileName;
    // The first pass reads an existing file or creates one; the second opens what is now in place,
    // whether ours or a concurrent program's.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd)
            return readSecretFile(fd.get(), path, secret);
        // O_NOFOLLOW makes open fail with ELOOP when the final component is a symbolic link.
        if (errno == ELOOP) {
            logRefused(path, "a symbolic link");
            return false;
        }
        if (errno != ENOENT) {
            logFailed("cannot open " + path, errno);
            return false;
        }
        if (attempt == 0 && !createSecretFile(folder, path))
            return false;
    }
    // Reached when creation reported success but the second open still found no file.
    logFailed("cannot open " + path, ENOENT);
    return false;
}

} // namespace kelvane
