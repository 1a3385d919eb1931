// Where the system keeps its files on Linux. Every folder created here is
// private to the user (0700); a folder owned by someone else is refused.
#pragma once

#include <string>

namespace qo::platform {

// Directory of the running program (/proc/self/exe), without a trailing slash.
std::string programFolder();

// $XDG_DATA_HOME/MZTKelvane (default ~/.local/share/MZTKelvane): session
// copies of the adapter are loaded from here. Created on demand.
std::string dataFolder();
// The same path without creating it, for callers that only look or clean
// up (an uninstaller's clean-up must not bring the folder back).
std::string dataFolderPath();

// $XDG_CONFIG_HOME/MZTKelvane (default ~/.config/MZTKelvane). Created on demand.
std::string configFolder();

// $TMPDIR/MZTKelvane-<uid> (/tmp when TMPDIR is unset). Created on demand;
// empty when it exists but is not a private folder of this user.
std::string userTempFolder();

// $XDG_RUNTIME_DIR/MZTKelvane, or "run" in the user's temporary folder:
// lock files, events and message sockets. Created on demand.
std::string runtimeFolder();

// Machine-wide state: $MZTKELVANE_MACHINE_DIR, default /var/lib/MZTKelvane.
// Not created here: only root may write it.
std::string machineFolder();

// Folder searched for machine-wide settings files ("/etc").
std::string systemSettingsFolder();

// $HOME (from the password database when unset).
std::string homeFolder();

// XDG user directories (xdg-user-dirs rules, then ~/Desktop, ~/Documents).
std::string desktopFolder();
std::string documentsFolder();
std::string downloadsFolder();

// Creates `path` and any missing parents with mode 0700. True when the folder
// exists afterwards, is a directory (not a symlink) and is owned by this user.
[[nodiscard]] bool makePrivateFolder(const std::string& path);

// Login name of the current user (from the password database).
std::string userName();

// Maps a program name of the Windows world ("MZTKelvane.exe") to its absolute
// path in the program folder, without ".exe".
std::string programPath(const std::string& programName);

} // namespace qo::platform
