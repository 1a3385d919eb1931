// The policy for file paths that web pages send: resolve, then serve only
// inside the folders the user allows.
#include "qocapi/page_paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"

namespace {

// Files the system reads as settings from folders the user can write (the
// program folder, $HOME, the user's temporary folder, the user's
// configuration folder). A page that could write one would configure us: a
// log settings file names the file the log goes to and how much it says.
// Refused wherever they lie, because an allowed folder may be any folder.
constexpr const char* kSettingsFileNames[] = {
    // Log settings: the gateway, the session library, the adapter and the
    // dialog program all read this one name...
    "MZTKelvane.ini",
    // ...and the component reads this one (it also turns on its timing log).
    "QoLog.ini",
    // Reserved: the names each program or library would give a log settings
    // file of its own.
    "MZTKelvaneDialog.ini",
    "MZTKelvaneMonitor.ini",
    "MZTKelvaneWorker.ini",
    "KelvaneUpgrader.ini",
    "MZTKelvaneRegister.ini",
    "MZTKelvaneImportPfx.ini",
    "KelvaneSession.ini",
    "MZTQoCAPIATLNQDAdapter.ini",
    "MZTQoCAPIATLNQD.ini",
    // The file certificate store in the user's temporary folder.
    "qoys.st",
    // Where the user's Documents, Downloads and Desktop are, and so which
    // folders pages may name by default.
    "user-dirs.dirs",
};

// Compared as the system opens them: exactly, case and all.
bool namesSettingsFile(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    for (const char* settings : kSettingsFileNames)
        if (std::strcmp(name, settings) == 0)
            return true;
    return false;
}

// A file with more than one name may be one of ours by another name: a
// page must not write through it.
bool hasOtherNames(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink > 1;
}

bool realPath(const std::string& path, std::string& out, int& error) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        error = errno;
        return false;
    }
    out = real;
    std::free(real);
    return true;
}

bool inside(const std::string& path, const std::string& folder) {
    if (folder == "/")
        return true;
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

// Every component of `path` below `folder`, the last one included.
bool hiddenBelow(const std::string& path, const std::string& folder) {
    std::size_t pos = folder == "/" ? 0 : folder.size();
    while (pos < path.size()) {
        if (path[pos] == '/')
            ++pos;
        if (pos < path.size() && path[pos] == '.')
            return true;
        pos = path.find('/', pos);
    }
    return false;
}

std::vector<std::string> resolvedFolders(const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    for (const std::string& folder : folders) {
        if (folder.empty() || folder[0] != '/')
            continue; // a relative entry names no fixed place
        std::string real;
        int error = 0;
        if (realPath(folder, real, error))
            out.push_back(real);
    }
    return out;
}

// The system's own folders: programs, keys, adapter copies, settings,
// sockets.
std::vector<std::string> systemFolders() {
    return resolvedFolders({qo::platform::programFolder(), qo::platform::dataFolder(),
                            qo::platform::configFolder(), qo::platform::runtimeFolder(),
                            qo::platform::machineFolder()});
}

// `path` is resolved: the name checked is the one the file really has,
// whatever link the page's path went through.
bool served(const std::string& path) {
    if (namesSettingsFile(path))
        return false;
    for (const std::string& folder : systemFolders())
        if (inside(path, folder))
            return false;
    for (const std::string& folder : qoxCAPIAllowedFolders())
        if (inside(path, folder) && !hiddenBelow(path, folder))
            return true;
    return false;
}

int openErrorStatus(int error) {
    switch (error) {
    case ENOENT:
        return kStatusFileNotFound;
    case ENOTDIR:
        return kStatusFolderNotFound;
    case EACCES:
    case EPERM:
    case ELOOP:
        return kStatusPathRefused;
    case ENAMETOOLONG:
        return kStatusBadArgument;
    default:
        return kStatusWrongHandleType;
    }
}

// The descriptor must be the very file that was checked: a folder on the
// way swapped for a link after the check would show here.
bool isCheckedFile(int fd, const std::string& path) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX + 1];
    ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
    return length > 0 &&
           path.compare(0, std::string::npos, target, static_cast<std::size_t>(length)) == 0;
}

// Checks a descriptor just opened on `path`; the caller keeps it only on 0.
int finishOpen(int fd, const std::string& path, const char* operation) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return kStatusWrongHandleType;
    if (!isCheckedFile(fd, path)) {
        QO_LOG_TEXT(operation, "the file changed while it was opened");
        return kStatusPathRefused;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return kStatusOk;
}

} // namespace

std::vector<std::string> qoxCAPIAllowedFolders() {
    using namespace qo::platform;
    RegValue value;
    if (regGetValue(Hive::CurrentUser, kQoPagePathKey, kQoPagePathValue, value) == RegStatus::Ok &&
        value.type == RegValue::Type::String) {
        std::vector<std::string> folders;
        std::size_t start = 0;
        while (start <= value.text.size()) {
            std::size_t colon = value.text.find(':', start);
            if (colon == std::string::npos)
                colon = value.text.size();
            folders.push_back(value.text.substr(start, colon - start));
            start = colon + 1;
        }
        return resolvedFolders(folders);
    }
    // Not the user's temporary folder: the system reads its settings there.
    return resolvedFolders({documentsFolder(), downloadsFolder(), desktopFolder()});
}

int qoxCAPIResolvePagePath(const char* path, QoPagePathUse use, std::string* resolved) {
    return_val_if_fail(path != nullptr && resolved != nullptr, kStatusBadArgument);
    resolved->clear();
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= PATH_MAX)
        return kStatusBadArgument;
    // A relative path has no base a page could mean.
    if (path[0] != '/')
        return kStatusPathRefused;
    std::string p(path, length);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    // The name the page gave counts as much as the one it resolves to: a
    // link named like a settings file is refused too.
    if (namesSettingsFile(p))
        return kStatusPathRefused;

    std::string real;
    int error = 0;
    if (realPath(p, real, error)) {
        if (!served(real))
            return kStatusPathRefused;
        struct stat st {};
        if (use == QoPagePathUse::Write && ::stat(real.c_str(), &st) == 0 && hasOtherNames(st))
            return kStatusPathRefused;
        *resolved = real;
        return kStatusOk;
    }
    if (error != ENOENT && error != ENOTDIR)
        return openErrorStatus(error);

    // Something on the way is missing: judge the path by its deepest
    // existing folder, so that a missing file outside the allowed folders
    // is refused like an existing one.
    std::string ancestor = p;
    std::vector<std::string> rest;
    for (;;) {
        if (ancestor == "/")
            return kStatusPathRefused;
        std::size_t slash = ancestor.rfind('/');
        rest.insert(rest.begin(), ancestor.substr(slash + 1));
        ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
        if (realPath(ancestor, real, error))
            break;
        if (error != ENOENT && error != ENOTDIR)
            return kStatusPathRefused;
    }
    std::string candidate = real == "/" ? "" : real;
    std::size_t names = 0;
    for (const std::string& name : rest) {
        if (name.empty() || name == ".")
            continue;
        if (name == "..")
            return kStatusPathRefused;
        candidate += "/" + name;
        ++names;
    }
    if (!served(candidate))
        return kStatusPathRefused;
    struct stat st {};
    const bool parentIsFolder = ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (names == 1 && parentIsFolder) {
        if (use == QoPagePathUse::Write) {
            *resolved = candidate;
            return kStatusOk;
        }
        return kStatusFileNotFound;
    }
    return kStatusFolderNotFound;
}

int qoxCAPIOpenPagePath(const char* path, int* fd) {
    return_val_if_fail(fd != nullptr, kStatusBadArgument);
    *fd = -1;
    std::string real;
    int status = qoxCAPIResolvePagePath(path, QoPagePathUse::Read, &real);
    if (status != kStatusOk)
        return status;
    // Non-blocking, so that a FIFO put in the file's place cannot hold us.
    qo::platform::UniqueFd file(
        ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        QO_LOG_SYS("qoxCAPIOpenPagePath", "open", static_cast<unsigned long>(errno));
        return openErrorStatus(errno);
    }
    status = finishOpen(file.get(), real, "qoxCAPIOpenPagePath");
    if (status == kStatusOk)
        *fd = file.release();
    return status;
}

int qoxCAPICreatePageFile(const char* path, int* fd) {
    return_val_if_fail(fd != nullptr, kStatusBadArgument);
    *fd = -1;
    std::string real;
    int status = qoxCAPIResolvePagePath(path, QoPagePathUse::Write, &real);
    if (status != kStatusOk)
        return status;
    // Truncated only after the descriptor is known to be the checked file.
    qo::platform::UniqueFd file(::open(
        real.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!file.valid()) {
        QO_LOG_SYS("qoxCAPICreatePageFile", "open", static_cast<unsigned long>(errno));
        return openErrorStatus(errno);
    }
    status = finishOpen(file.get(), real, "qoxCAPICreatePageFile");
    if (status != kStatusOk)
        return status;
    // Checked again on the file opened: a link made after the check.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || hasOtherNames(st))
        return kStatusPathRefused;
    if (::ftruncate(file.get(), 0) != 0) {
        QO_LOG_SYS("qoxCAPICreatePageFile", "ftruncate", static_cast<unsigned long>(errno));
        return kStatusWrongHandleType;
    }
    *fd = file.release();
    return kStatusOk;
}
