// Helpers shared by the platform sources; not part of the public interface.
#pragma once

#include <string>

namespace qo::platform::detail {

// An environment variable when it holds an absolute path, without trailing
// slashes; empty otherwise (the XDG rules ignore relative paths).
std::string absoluteEnv(const char* name);

// $XDG_CONFIG_HOME/MZTKelvane without creating it: readers must not create
// folders just to find nothing in them.
std::string configFolderPath();

// Maps a name that may hold any characters to one safe file name component:
// "/" and "\" become "_", NUL-free, bounded length.
std::string fileNameFor(const std::string& name);

// Opens (creating 0600 when absent) a file inside a folder we trust, never
// following a symlink. -1 with errno on failure.
[[nodiscard]] int openPrivateFile(const std::string& path, int flags);

} // namespace qo::platform::detail
