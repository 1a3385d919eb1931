/*
 * Finds, prunes and creates the dump files of one name in an open dump folder, using only system
 * calls and the buffers of a DumpWorkspace set aside beforehand. pruneDumps repeats scanDumps,
 * which reads the folder with getdents64 into workspace.io, counts the matching regular files and
 * keeps the smallest names in workspace.pruneNames, then deletes the oldest surplus. The seconds
 * are always at least ten zero-padded digits, so the smallest names are the oldest dumps.
 * createDumpFile leaves the chosen name in workspace.dumpFileName for the caller. Both functions
 * write the workspace, so calls on one workspace must not overlap.
 */
#include "dump_folder.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qo::platform::forensic::detail {
namespace {

constexpr std::size_t kSecondsDigits = 10;
constexpr int kMaxSuffix = 9;
// Three attempts in all, two seconds apart, so one stubborn file can hold up the crash for four
// seconds.
constexpr int kDeletionRetries = 2;
constexpr time_t kRetryDelaySeconds = 2;
// Passes over a folder with more old dumps than one batch holds.
constexpr int kMaxPrunePasses = 64;

// Laid out as the kernel's linux_dirent64; d_name runs on to the end of the record, and the
// one-element array only marks where it starts.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

void sleepSeconds(time_t seconds) {
    timespec left{seconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool deleteWithRetries(int folderFd, const char* fileName) {
    for (int attempt = 0;; ++attempt) {
        // ENOENT counts as success: the file is gone either way.
        if (::unlinkat(folderFd, fileName, 0) == 0 || errno == ENOENT)
            return true;
        if (attempt == kDeletionRetries)
            return false;
        sleepSeconds(kRetryDelaySeconds);
    }
}

// Some file systems report DT_UNKNOWN. fstatat without following links then decides, so a symbolic
// link is never counted or deleted.
bool isRegularFile(int folderFd, const LinuxDirent64& entry) {
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_REG;
    struct stat status;
    return ::fstatat(folderFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode);
}

// Keeps the `capacity` smallest names seen, sorted.
void insertOldest(DumpWorkspace& workspace, std::size_t& count, const char* fileName,
                  std::size_t length) {
    const std::size_t capacity = DumpWorkspace::kPruneBatch;
    // With capacity 3 holding "a", "c", "e", inserting "b" stops at 1: "c" moves to slot 2, "e"
    // drops out. Inserting "f" stops at 3 and is ignored.
    std::size_t at = count;
    while (at > 0 && std::strcmp(workspace.pruneNames[at - 1], fileName) > 0)
        --at;
    if (at == capacity)
        return;
    const std::size_t kept = count < capacity ? count : capacity - 1;
    std::memmove(workspace.pruneNames[at + 1], workspace.pruneNames[at],
                 (kept - at) * DumpWorkspace::kFileNameSize);
    std::memcpy(workspace.pruneNames[at], fileName, length + 1);
    if (count < capacity)
        ++count;
}

// One pass over the folder: how many dumps there are, and the oldest ones.
bool scanDumps(int folderFd, std::string_view name, DumpWorkspace& workspace, std::uint64_t& total,
               std::size_t& oldest) {
    total = 0;
    oldest = 0;
    // Each pass starts again from the top, after the previous pass's deletions.
    if (::lseek(folderFd, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, folderFd, workspace.io, sizeof workspace.io);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (long at = 0; at < n;) {
            const auto& entry = *reinterpret_cast<const LinuxDirent64*>(workspace.io + at);
            // The offset moves on before any check, so a skipped entry is still stepped over.
            at += entry.d_reclen;
            const std::size_t length = std::strlen(entry.d_name);
            if (length >= DumpWorkspace::kFileNameSize ||
                !isDumpFileName({entry.d_name, length}, name) || !isRegularFile(folderFd, entry))
                continue;
            ++total;
            insertOldest(workspace, oldest, entry.d_name, length);
        }
    }
}

} // namespace

bool isDumpFileName(std::string_view fileName, std::string_view name) noexcept {
    // For name "app", "app0000000042.dmp" and "app0000000042_3.dmp" match, while
    // "app0000000042_0.dmp" does not.
    if (fileName.size() < name.size() + kSecondsDigits + 4 ||
        fileName.substr(0, name.size()) != name)
        return false;
    std::string_view rest = fileName.substr(name.size());
    for (std::size_t i = 0; i < kSecondsDigits; ++i)
        if (!isDigit(rest[i]))
            return false;
    rest.remove_prefix(kSecondsDigits);
    // Six characters here can only be "_N.dmp".
    if (rest.size() == 6 && rest[0] == '_' && rest[1] >= '1' && rest[1] <= '0' + kMaxSuffix)
        rest.remove_prefix(2);
    return rest == ".dmp";
}

bool pruneDumps(int folderFd, std::string_view name, std::uint32_t keep,
                DumpWorkspace& workspace) noexcept {
    for (int pass = 0; pass < kMaxPrunePasses; ++pass) {
        std::uint64_t total;
        std::size_t oldest;
        if (!scanDumps(folderFd, name, workspace, total, oldest))
            return false;
        if (total <= keep)
            return true;
        const std::uint64_t excess = total - keep;
        // When the surplus exceeds the names one batch holds, the whole batch is deleted and
        // another pass rescans.
        const std::size_t now = excess < oldest ? static_cast<std::size_t>(excess) : oldest;
        for (std::size_t i = 0; i < now; ++i)
            if (!deleteWithRetries(folderFd, workspace.pruneNames[i]))
                return false;
        if (excess <= oldest)
            return true;
    }
    // Still too many after every pass: the caller ignores this and writes the dump anyway.
    return false;
}

int createDumpFile(int folderFd, std::string_view name, std::uint64_t seconds,
                   DumpWorkspace& workspace) noexcept {
    char digits[20];
    std::size_t digitCount = 0;
    // Digits come out least significant first and are copied back in reverse below. Padding to ten
    // keeps names in time order.
    do {
        digits[digitCount++] = static_cast<char>('0' + seconds % 10);
        seconds /= 10;
    } while (seconds != 0 && digitCount < sizeof digits);
    while (digitCount < kSecondsDigits)
        digits[digitCount++] = '0';
    // sizeof "_9.dmp" is 7 with its terminator, which covers the longest suffix.
    if (name.size() + digitCount + sizeof "_9.dmp" > sizeof workspace.dumpFileName)
        return -1;

    char* out = workspace.dumpFileName;
    std::memcpy(out, name.data(), name.size());
    std::size_t at = name.size();
    while (digitCount > 0)
        out[at++] = digits[--digitCount];
    const std::size_t stem = at;

    // Suffix 0 is the plain name. When it and suffixes 1 to 9 are all taken, there is no dump.
    for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        at = stem;
        if (suffix > 0) {
            out[at++] = '_';
            out[at++] = static_cast<char>('0' + suffix);
        }
        std::memcpy(out + at, ".dmp", sizeof ".dmp");
        int fd;
        do {
            fd =
                ::openat(folderFd, out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            // Exactly 0600 whatever the umask: the dump holds stack memory.
            if (::fchmod(fd, 0600) != 0) {
                ::close(fd);
                ::unlinkat(folderFd, out, 0);
                return -1;
            }
            return fd;
        }
        // A file, a link or anything else under that name: try the next.
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace qo::platform::forensic::detail
