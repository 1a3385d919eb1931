// Paths that web pages send. A page may only name files inside the folders
// the user allows: the path is resolved (every symbolic link followed), and
// served only when it lies inside an allowed folder, below no hidden
// folder and outside the system's own folders (programs, data, settings,
// runtime, machine state), and when neither the name the page gave nor
// the resolved name is one of the files the system reads as settings
// (log settings files such as "MZTKelvane.ini" and "QoLog.ini", the file
// certificate store "qoys.st", "user-dirs.dirs"), wherever it lies. A page
// never writes through a file that has more than one name. Refused paths
// answer 5906, whatever the reason.
//
// Allowed folders: the current user's registry value "AllowedFolders"
// (string, absolute paths separated by ":") under
// "Software\MZTKelvane\Component"; without it the user's Documents,
// Downloads and Desktop folders (not the user's temporary folder, where
// the system reads its log settings; a user may still name it).
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kQoPagePathKey = "Software\\MZTKelvane\\Component";
inline constexpr const char* kQoPagePathValue = "AllowedFolders";

enum class QoPagePathUse {
    Read, // an existing file or folder
    Write // may not exist yet; its folder must
};

// The allowed folders, resolved; folders that do not exist are left out.
std::vector<std::string> qoxCAPIAllowedFolders();

// Resolves `path` (UTF-8, absolute) and checks it. 0 with the resolved path
// in `resolved`; 5005 null or too long; 5906 refused (relative, outside the
// allowed folders, hidden, a system folder, no permission); 5902 (Read) the
// file does not exist; 5903 a folder on the way does not exist. Existence is
// only reported for paths the policy would serve.
[[nodiscard]] int qoxCAPIResolvePagePath(const char* path, QoPagePathUse use,
                                         std::string* resolved);

// Opens a regular file of a page path for reading (no links followed after
// the check, close-on-exec). Statuses as above, plus 5006 when the path is
// not a regular file or cannot be read.
[[nodiscard]] int qoxCAPIOpenPagePath(const char* path, int* fd);
// Creates or truncates a regular file of a page path for writing, mode 0600.
[[nodiscard]] int qoxCAPICreatePageFile(const char* path, int* fd);
