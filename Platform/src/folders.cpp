/*
 * Works out the user's and the machine's standard folders from environment variables, the XDG
 * user-dirs file and the passwd entry. When none of these gives a path, it falls back to fixed
 * paths under the home folder or /tmp. The per-user data, config, temp and runtime folders pass
 * through makePrivateFolder, which creates each missing component and leaves the final one a real
 * 0700 directory owned by the effective user. Callers get an empty string when that fails.
 * Environment paths count only when absolute, via detail::absoluteEnv.
 */
#include "platform/folders.h"

#include "folders_internal.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qo::platform {

namespace {

constexpr const char* kProductFolder = "MZTKelvane";

// Keeps a lone "/" so the root never becomes empty.
std::string stripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Passwd entry of the effective user; false when there is none.
bool passwdEntry(std::string* home, std::string* name) {
    // The buffer starts at the system's suggested size or 16 KiB and doubles on ERANGE up to 1
    // MiB; past that, the ERANGE falls through as a failure.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr)
            return false;
        // Each output stays untouched when it is not asked for or when the entry lacks that field.
        if (home != nullptr && entry.pw_dir != nullptr)
            *home = entry.pw_dir;
        if (name != nullptr && entry.pw_name != nullptr)
            *name = entry.pw_name;
        return true;
    }
}

// Returns `path` when it is (or could be made) a private folder, else empty.
std::string privateOrEmpty(const std::string& path) {
    if (path.empty() || !makePrivateFolder(path))
        return std::string();
    return path;
}

bool isOwnDirectory(const std::string& path) {
    struct stat st {};
    // lstat makes a symlink fail, even one that points at a directory of ours.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

std::string userTempBase() {
    std::string base = detail::absoluteEnv("TMPDIR");
    return base.empty() ? std::string("/tmp") : base;
}

// One value of user-dirs.dirs in the form xdg-user-dirs writes it:
//   XDG_DESKTOP_DIR="$HOME/Desktop"   or   XDG_DESKTOP_DIR="/abs/path"
// Anything else (relative paths, other expansions) is not a usable value.
bool parseUserDirLine(const std::string& line, const std::string& key, const std::string& home,
                      std::string* out) {
    std::size_t i = 0;
    auto skipBlank = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
    };
    skipBlank();
    if (line.compare(i, key.size(), key) != 0)
        return false;
    i += key.size();
    skipBlank();
    if (i >= line.size() || line[i] != '=')
        return false;
    ++i;
    skipBlank();
    if (i >= line.size() || line[i] != '"')
        return false;
    ++i;
    std::string value;
    // With home /home/u, XDG_DESKTOP_DIR="$HOME/Desktop/" yields /home/u/Desktop once the trailing
    // slash is stripped.
    if (line.compare(i, 5, "$HOME") == 0) {
        i += 5;
        if (i < line.size() && line[i] != '/' && line[i] != '"')
            return false; // "$HOMEX" is another variable
        value = home;
    } else if (i >= line.size() || line[i] != '/') {
        return false;
    }
    bool closed = false;
    while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
            closed = true;
            break;
        }
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value.
        if (c == '\\' && i < line.size())
            c = line[i++];
        value += c;
    }
    if (!closed)
        return false;
    *out = stripTrailingSlashes(value);
    return true;
}

std::string xdgUserDir(const char* kind, const char* fallbackName) {
    const std::string home = homeFolder();
    const std::string key = std::string("XDG_") + kind + "_DIR";
    std::string configBase = detail::absoluteEnv("XDG_CONFIG_HOME");
    if (configBase.empty())
        configBase = home + "/.config";

    std::string found;
    bool haveFound = false;
    // The e mode flag, a glibc extension, opens the file close-on-exec.
    if (FILE* f = std::fopen((configBase + "/user-dirs.dirs").c_str(), "re")) {
        char* line = nullptr;
        std::size_t cap = 0;
        ssize_t n;
        while ((n = getline(&line, &cap, f)) >= 0) {
            std::string text(line, static_cast<std::size_t>(n));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            std::size_t first = text.find_first_not_of(" \t");
            if (first == std::string::npos || text[first] == '#')
                continue;
            std::string value;
            // The last assignment wins, as when the shell sources the file.
            if (parseUserDirLine(text, key, home, &value)) {
                found = value;
                haveFound = true;
            }
        }
        std::free(line);
        std::fclose(f);
    }
    // The file takes precedence over the environment variable of the same name, which in turn
    // takes precedence over the folder under home.
    if (haveFound && !found.empty())
        return found;
    std::string fromEnv = detail::absoluteEnv(key.c_str());
    if (!fromEnv.empty())
        return fromEnv;
    return home + "/" + fallbackName;
}

} // namespace

namespace detail {

std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::string();
    return stripTrailingSlashes(value);
}

std::string configFolderPath() {
    std::string base = absoluteEnv("XDG_CONFIG_HOME");
    if (base.empty())
        base = homeFolder() + "/.config";
    return base + "/" + kProductFolder;
}

std::string fileNameFor(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '/' || c == '\\')
            out += '_';
        else if (c == '\0')
            out += "%00";
        else
            out += c;
    }
    // NAME_MAX is 255 bytes; long names keep a readable head and a hash of
    // the whole so that distinct names stay distinct.
    constexpr std::size_t kMax = 200;
    // For example, a 300-byte name keeps its first 183 characters, then ~ and 16 hex digits, 200
    // bytes in all. The hash runs over the original name, before slashes and NULs were replaced.
    if (out.size() > kMax) {
        std::uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : name) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        out = out.substr(0, kMax - 17) + "~" + hex;
    }
    return out;
}

int openPrivateFile(const std::string& path, int flags) {
    // O_NOFOLLOW refuses a symlink as the final component; the 0600 mode applies only when O_CREAT
    // creates the file.
    return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
}

} // namespace detail

std::string programFolder() {
    std::vector<char> buffer(4096);
    for (;;) {
        // readlink writes no terminator and truncates without error, so a result that fills the
        // whole buffer is retried with twice the room.
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::string();
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            // The kernel appends this marker when the running executable has been deleted or
            // replaced.
            const std::string deleted = " (deleted)";
            if (path.size() > deleted.size() &&
                path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
                path.resize(path.size() - deleted.size());
            std::size_t slash = path.rfind('/');
            if (slash == std::string::npos)
                return std::string();
            // An executable at /x gives /, not an empty string.
            return slash == 0 ? std::string("/") : path.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string dataFolderPath() {
    std::string base = detail::absoluteEnv("XDG_DATA_HOME");
    if (base.empty())
        base = homeFolder() + "/.local/share";
    return base + "/" + kProductFolder;
}

std::string dataFolder() {
    return privateOrEmpty(dataFolderPath());
}

std::string configFolder() {
    return privateOrEmpty(detail::configFolderPath());
}

std::string userTempFolder() {
    // The user id in the folder name keeps users who share one temp base apart; uid 1000 gives a
    // name ending in -1000.
    return privateOrEmpty(userTempBase() + "/" + kProductFolder + "-" +
                          std::to_string(static_cast<unsigned long>(geteuid())));
}

std::string runtimeFolder() {
    // A runtime folder that is not ours (a stale or foreign variable) would
    // let its owner swap our locks and sockets; fall back to our temp folder.
    std::string runtime = detail::absoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty() && isOwnDirectory(runtime))
        return privateOrEmpty(runtime + "/" + kProductFolder);
    std::string temp = userTempFolder();
    if (temp.empty())
        return std::string();
    return privateOrEmpty(temp + "/run");
}

std::string machineFolder() {
    // An absolute path in this environment variable overrides the fixed machine folder, which is
    // not made private.
    std::string dir = detail::absoluteEnv("MZTKELVANE_MACHINE_DIR");
    return dir.empty() ? std::string("/var/lib/MZTKelvane") : dir;
}

std::string systemSettingsFolder() {
    return "/etc";
}

std::string homeFolder() {
    // HOME wins over the passwd entry, and "/" is the last resort when neither gives a path.
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return stripTrailingSlashes(home);
    std::string fromPasswd;
    if (passwdEntry(&fromPasswd, nullptr) && !fromPasswd.empty())
        return stripTrailingSlashes(fromPasswd);
    return "/";
}

std::string desktopFolder() {
    return xdgUserDir("DESKTOP", "Desktop");
}
std::string documentsFolder() {
    return xdgUserDir("DOCUMENTS", "Documents");
}
std::string downloadsFolder() {
    return xdgUserDir("DOWNLOAD", "Downloads");
}

bool makePrivateFolder(const std::string& path) {
    if (path.empty())
        return false;
    std::vector<std::string> parts;
    // Empty and "." components drop out, so "/a//b/" becomes a and b; ".." is kept and walked like
    // any other name.
    for (std::size_t pos = 0; pos <= path.size();) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        pos = slash + 1;
    }
    if (parts.empty())
        return false; // "/" or "." is never ours to make private

    // Walk with *at() calls from a descriptor so that no component can be
    // swapped between the check and the use. Parents may be symlinks (/var/run,
    // a linked home); only the folder itself must be a real directory.
    UniqueFd dirFd(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const char* name = parts[i].c_str();
        // EEXIST (or EACCES on an existing parent) is settled by the open.
        bool created = mkdirat(dirFd.get(), name, 0700) == 0;
        // Intermediate components are opened with O_PATH and may be symlinks; the last uses
        // O_NOFOLLOW, so a symlink there fails the open.
        int flags = last ? (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : (O_PATH | O_DIRECTORY | O_CLOEXEC);
        dirFd.reset(openat(dirFd.get(), name, flags));
        if (!dirFd)
            return false;
        if (created && !last) {
            // The umask may have taken bits we want; O_PATH cannot fchmod.
            struct stat st {};
            if (fstat(dirFd.get(), &st) == 0 && (st.st_mode & 07777) != 0700)
                fchmodat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(dirFd.get())).c_str(), 0700,
                         0);
        }
    }
    struct stat st {};
    // The final folder must be a directory owned by the effective user. One owned by anyone else
    // fails, while an owned one with other mode bits is narrowed to 0700.
    bool ok = fstat(dirFd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    if (ok && (st.st_mode & 07777) != 0700)
        ok = fchmod(dirFd.get(), 0700) == 0;
    return ok;
}

std::string userName() {
    std::string name;
    if (passwdEntry(nullptr, &name) && !name.empty())
        return name;
    // Without a passwd entry, the numeric user id stands in as the name.
    return std::to_string(static_cast<unsigned long>(geteuid()));
}

std::string programPath(const std::string& programName) {
    std::string name = programName;
    std::size_t sep = name.find_last_of("/\\");
    if (sep != std::string::npos)
        name = name.substr(sep + 1);
    // A .exe suffix, in any case, is removed only when something precedes it: App.EXE becomes App,
    // while a name of just .exe stays.
    if (name.size() > 4) {
        std::string tail = name.substr(name.size() - 4);
        for (char& c : tail)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (tail == ".exe")
            name.resize(name.size() - 4);
    }
    std::string folder = programFolder();
    // Clearing a root folder avoids a doubled slash, giving /name.
    if (folder == "/")
        folder.clear();
    return folder + "/" + name;
}

} // namespace qo::platform
