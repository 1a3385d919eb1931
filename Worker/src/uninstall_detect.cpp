/*
 * Decides, after the installer's uninstaller has ended, whether the product was removed, by
 * comparing two counts over the program folder. detectUninstall needs exactly two arguments, marks
 * the worker for self-deletion, waits for the uninstaller copies to end and pauses a second. It
 * then counts every file below the program folder whose relative path holds ".so", and the "*.so"
 * files directly in it. Unequal counts mean libraries remain in subfolders, so the monitor is told
 * to start. Equal counts (zero and zero included), or a failed second listing, lead to
 * uninstallMode, which starts the uninstaller again silently and deletes the data folder's
 * libraries. forEachEntry is the one folder reader under all three walks.
 */
#include "uninstall_detect.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "exit_status.h"
#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "monitor_control.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"
#include "uninstaller_wait.h"

namespace kelvane_worker {

namespace {

using qo::platform::UniqueFd;

// With the one-second check interval of waitWhileUninstallerRuns, the wait for the uninstaller
// lasts at most about 32 seconds before detection goes ahead anyway.
constexpr int kUninstallerChecks = 32;
constexpr auto kSettlePause = std::chrono::milliseconds(1000);
// kLibraryMark may sit anywhere in a path, so "lib.so.1" or "x.so/readme" count in the full count,
// while kLibraryPattern needs a name ending in ".so".
constexpr char kLibraryMark[] = ".so";
constexpr char kLibraryPattern[] = "*.so";

// Each entry of an open folder, with whether it is a folder (a link counts
// as itself, never as what it names).
template <typename Visit> bool forEachEntry(int folderFd, Visit visit) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing runs
    // on a duplicate and the caller's folderFd stays open for the fstatat and openat calls made
    // with it.
    const int listing = dup(folderFd);
    if (listing < 0)
        return false;
    DIR* folder = fdopendir(listing);
    if (folder == nullptr) {
        close(listing);
        return false;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        // Some file systems leave d_type unknown; the type then comes from fstatat with
        // AT_SYMLINK_NOFOLLOW, so a link to a folder is reported as a non-folder, the same as a
        // DT_LNK entry.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            isFolder = fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(status.st_mode);
        }
        visit(name, isFolder);
    }
    closedir(folder);
    return true;
}

// Files below the folder, through all its subfolders, whose path (from the
// folder) holds ".so"; a subfolder that cannot be read is skipped. False
// when the folder itself cannot be read.
bool countLibraryPaths(int folderFd, const std::string& relative, std::size_t& count) {
    return forEachEntry(folderFd, [&](const std::string& name, bool isFolder) {
        // Example: entry "b.so" inside "plugins" is tested as "plugins/b.so"; a file "readme"
        // inside a folder named "x.so" counts too, because the folder's name is part of its path.
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (!isFolder) {
            if (path.find(kLibraryMark) != std::string::npos)
                ++count;
            return;
        }
        // O_DIRECTORY with O_NOFOLLOW makes the open fail for anything but a real folder, so the
        // walk never leaves the tree through a link; a failed open just skips that subfolder and
        // everything in it.
        const UniqueFd below(
            openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.valid())
            (void)countLibraryPaths(below.get(), path, count);
    });
}

// The files a "*.so" listing of the folder finds: those of the folder itself,
// since a pattern listing enters no subfolder whose name does not match.
bool countMainLibraries(int folderFd, std::size_t& count) {
    return forEachEntry(folderFd, [&](const std::string& name, bool isFolder) {
        // fnmatch without FNM_PERIOD lets "*" match a leading dot, so ".hidden.so" counts, while
        // "a.so.1" does not.
        if (!isFolder && fnmatch(kLibraryPattern, name.c_str(), 0) == 0 &&
            name.find(kLibraryMark) != std::string::npos)
            ++count;
    });
}

// Every "*.so" file directly in the data folder, hidden ones too; a data
// folder that is gone already has none.
bool deleteDataFolderLibraries() {
    const std::string dataFolder = qo::platform::dataFolderPath();
    const UniqueFd folder(
        open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        // A missing data folder counts as success, since no library is left in it.
        if (errno == ENOENT)
            return true;
        logErrorInt("Delete data folder libraries: ", errno);
        return false;
    }
    bool allGone = true;
    const bool listed = forEachEntry(folder.get(), [&](const std::string& name, bool isFolder) {
        if (isFolder || fnmatch(kLibraryPattern, name.c_str(), 0) != 0)
            return;
        // unlinkat with no flags removes only non-folders, matching the isFolder check above; a
        // link named "x.so" is removed as a link. ENOENT means the file was already gone and is
        // not a failure.
        if (unlinkat(folder.get(), name.c_str(), 0) == 0) {
            logNormal("Delete library: ", name.c_str());
        } else if (errno != ENOENT) {
            logErrorInt(("Delete library " + name + ": ").c_str(), errno);
            allGone = false;
        }
    });
    // False when the folder could not be listed or any library stayed; every other library is
    // still tried after one fails.
    return listed && allGone;
}

int uninstallMode(const std::string& uninstaller) {
    logNormal("->", "Unstall");
    bool done = true;
    // Only an absolute path is started; otherwise the run counts as failed, yet the library
    // deletion below still happens.
    if (uninstaller.empty() || uninstaller.front() != '/') {
        logWarning("Kelvane uninstall detect: ", "the uninstaller is not an absolute path");
        done = false;
    } else if (!hideNOWaitCommand(uninstaller.c_str(), {"/S"})) {
        done = false;
    }
    // deleteDataFolderLibraries is the first operand of &&, so it runs whatever happened to the
    // uninstaller; kExitDone needs both parts to succeed.
    return deleteDataFolderLibraries() && done ? kExitDone : kExitFailed;
}

} // namespace

int detectUninstall(const std::string& commandLine, const std::vector<std::string>& arguments,
                    WorkerContext& context) {
    logNormal("", "Uninstall detect area");
    logNormal("CmdLine: ", commandLine.c_str());
    logNormalInt("SplitLength: ", static_cast<int>(arguments.size()));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        char index[32];
        std::snprintf(index, sizeof index, "[%zu] = ", i);
        logNormal("argv", (index + arguments[i]).c_str());
    }
    // Returning here, before deleteSelf is set, keeps the worker's own file on a usage error.
    if (arguments.size() != 2) {
        logWarning("Kelvane uninstall detect: ", "Parameter error");
        return kExitUsage;
    }
    // Set ahead of every further check, so each later outcome, failed detection included, ends
    // with the worker deleting its own file.
    context.deleteSelf = true;
    waitWhileUninstallerRuns(kUninstallerChecks);
    // One more second passes whether the uninstaller copies ended or the checks ran out.
    std::this_thread::sleep_for(kSettlePause);

    const std::string programFolder = qo::platform::programFolder();
    const UniqueFd folder(
        open(programFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::size_t totalSize = 0;
    // An unreadable program folder stops detection with kExitFailed; neither the monitor nor the
    // uninstaller is started.
    if (!folder.valid() || !countLibraryPaths(folder.get(), std::string(), totalSize)) {
        logWarning("TotolFileList: ", "Detect error");
        return kExitFailed;
    }
    std::size_t mainSize = 0;
    // A failed listing here is handled like a removal and goes on to uninstallMode.
    if (!countMainLibraries(folder.get(), mainSize)) {
        logWarning("MainFileList: ", "Detect error");
        logWarning("MainFileList: ", "Uninstall mode");
        return uninstallMode(arguments[0]);
    }
    char result[96];
    std::snprintf(result, sizeof result, "TotolSize = %zu MainSize = %zu", totalSize, mainSize);
    logNormal("Uninstall detect result: ", result);
    // Example: "a.so" and "plugins/b.so" give total 2 and main 1, so the monitor is told to start;
    // "a.so" alone, or no library at all, gives equal counts and the uninstall path.
    if (totalSize != mainSize) {
        // Libraries remain below the program folder: the product stays.
        logNormal("->", "MonitorStart");
        (void)sendIPCMsgWin(context.logPrefix.c_str(), kMonitorProgram,
                            KelvaneInstruction_MonitorStart);
        return kExitDone;
    }
    return uninstallMode(arguments[0]);
}

} // namespace kelvane_worker
