#include "delete_path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "exit_status.h"
#include "kelvane/log.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"
#include "uninstaller_wait.h"

namespace kelvane_worker {

namespace {

using qo::platform::UniqueFd;

constexpr int kUninstallerChecks = 30;
constexpr auto kSettlePause = std::chrono::milliseconds(200);
// A file or folder still in use is tried again for about 5 s.
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr int kRetries = 10;

// The folders from the allowed folder down to the target's folder, each
// opened below the one before without following a link.
struct FolderChain {
    std::vector<UniqueFd> folders;  // [0] is the allowed folder
    std::vector<std::string> names; // names[i]: the name of folders[i] in folders[i - 1]
    std::vector<std::string> paths; // for the log
};

enum class Outcome { Removed, Absent, Failed };

std::string resolved(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return {};
    std::string result = real;
    std::free(real);
    return result;
}

bool isWithin(const std::string& path, const std::string& folder) {
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// The deepest allowed folder that holds `path` (a resolved path); empty when
// none does. The walk upwards stops there.
std::string allowedFolderOf(const std::string& path) {
    std::string best;
    for (const std::string& folder :
         {qo::platform::programFolder(), qo::platform::dataFolderPath()}) {
        const std::string real = folder.empty() ? std::string() : resolved(folder);
        if (!real.empty() && real != "/" && isWithin(path, real) && real.size() > best.size())
            best = real;
    }
    return best;
}

bool openChain(const std::string& root, const std::string& folder, FolderChain& chain) {
    UniqueFd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid())
        return false;
    chain.folders.push_back(std::move(top));
    chain.names.push_back(root);
    chain.paths.push_back(root);
    std::size_t start = root.size() + 1;
    while (start < folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string::npos)
            end = folder.size();
        const std::string name = folder.substr(start, end - start);
        UniqueFd next(openat(chain.folders.back().get(), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return false;
        chain.folders.push_back(std::move(next));
        chain.names.push_back(name);
        chain.paths.push_back(folder.substr(0, end));
        start = end + 1;
    }
    return true;
}

bool isNotEmpty(int error) {
    return error == ENOTEMPTY || error == EEXIST;
}

// Errors that can pass: something still holds the file, or (for the folder
// named) the uninstaller is still emptying it.
bool mayPass(int error, bool waitForEmpty) {
    return error == EBUSY || error == ETXTBSY || error == EAGAIN || error == EINTR ||
           (waitForEmpty && isNotEmpty(error));
}

// Removes `name` in `folderFd`, retrying while the error may pass. 0 or the
// last errno value.
int removeWithRetries(int folderFd, const std::string& name, int flags, bool waitForEmpty) {
    for (int attempt = 0;; ++attempt) {
        if (unlinkat(folderFd, name.c_str(), flags) == 0)
            return 0;
        const int error = errno;
        if (!mayPass(error, waitForEmpty) || attempt == kRetries)
            return error;
        std::this_thread::sleep_for(kRetryPause);
    }
}

Outcome removeTarget(int folderFd, const std::string& name, const std::string& path,
                     bool folderOnly, const std::string& tag) {
    struct stat status {};
    if (fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        logNormal(tag.c_str(), ("Delete " + path + ": not present").c_str());
        return Outcome::Absent;
    }
    const bool fileMode = !folderOnly && !S_ISDIR(status.st_mode);
    logNormal(tag.c_str(), fileMode ? "File mode" : "Folder mode");
    // A link goes as a link, also where a folder was named through it; a
    // file named as a folder stays.
    const bool removeFolder = S_ISDIR(status.st_mode) || (folderOnly && !S_ISLNK(status.st_mode));
    const int error = removeWithRetries(folderFd, name, removeFolder ? AT_REMOVEDIR : 0, true);
    if (error == 0) {
        logNormal(tag.c_str(), ("Delete " + path + " success").c_str());
        return Outcome::Removed;
    }
    if (error == ENOENT)
        return Outcome::Absent;
    logErrorInt((tag + "Delete " + path + " failed: ").c_str(), error);
    logNormal(tag.c_str(), fileMode ? "Try too many times"
                                    : ("Delete " + path + " retry too many times").c_str());
    return Outcome::Failed;
}

// The folders above the target that it left empty, up to the allowed
// folder, which stays.
void removeEmptyFolders(const FolderChain& chain, const std::string& tag) {
    for (std::size_t i = chain.folders.size() - 1; i >= 1; --i) {
        const int error =
            removeWithRetries(chain.folders[i - 1].get(), chain.names[i], AT_REMOVEDIR, false);
        if (isNotEmpty(error)) {
            logNormal(tag.c_str(), ("Delete " + chain.paths[i] + ": not empty, kept").c_str());
            return;
        }
        if (error != 0) {
            logNormal(tag.c_str(), ("Delete " + chain.paths[i] + " retry too many times").c_str());
            return;
        }
        logNormal(tag.c_str(), ("Delete " + chain.paths[i] + " success").c_str());
    }
}

// "." and ".." are refused rather than resolved: what is deleted is always
// the entry the path names.
bool hasDotComponent(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == "..")
            return true;
        start = end + 1;
    }
    return false;
}

int refuse(const std::string& tag, const std::string& path, const char* reason) {
    logWarning(tag.c_str(), ("Delete " + path + " refused: " + reason).c_str());
    return kExitRefused;
}

} // namespace

int deleteCommandPath(const std::string& argumentText, WorkerContext& context) {
    const std::string tag = "[" + context.logPrefix + "] ";
    logNormal("", "Delete area");
    std::string path;
    for (char c : argumentText) {
        if (c != '"')
            path.push_back(c == '\\' ? '/' : c);
    }
    logNormal((tag + "Input: ").c_str(), path.c_str());
    if (path.empty()) {
        logWarning(tag.c_str(), "No path to delete");
        return kExitUsage;
    }
    context.deleteSelf = true;
    waitWhileUninstallerRuns(kUninstallerChecks, [&tag] {
        logNormal(tag.c_str(), "NSIS uninstaller is running, wait");
    });
    std::this_thread::sleep_for(kSettlePause);

    const bool folderOnly = path.back() == '/';
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.front() != '/' || path == "/")
        return refuse(tag, path, "not an absolute path below a folder");
    if (hasDotComponent(path))
        return refuse(tag, path, "\".\" or \"..\" in the path");
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);

    // The folder's real place decides, whatever links lead there.
    std::string folder = resolved(parent);
    if (folder.empty()) {
        // Gone already: the nearest folder that exists tells whether the path
        // was ours to delete.
        std::string ancestor = parent;
        while (folder.empty() && ancestor.size() > 1) {
            ancestor = ancestor.substr(0, std::max<std::size_t>(ancestor.rfind('/'), 1));
            folder = resolved(ancestor);
        }
        if (allowedFolderOf(folder).empty())
            return refuse(tag, path, "outside the program and data folders");
        logNormal(tag.c_str(), ("Delete " + path + ": not present").c_str());
        return kExitDone;
    }
    const std::string allowed = allowedFolderOf(folder);
    if (allowed.empty())
        return refuse(tag, path, "outside the program and data folders");

    FolderChain chain;
    if (!openChain(allowed, folder, chain))
        return refuse(tag, path, "a folder on the way is no folder or became a link");
    const Outcome outcome =
        removeTarget(chain.folders.back().get(), name, folder + "/" + name, folderOnly, tag);
    if (outcome == Outcome::Failed)
        return kExitFailed;
    removeEmptyFolders(chain, tag);
    return kExitDone;
}

} // namespace kelvane_worker
