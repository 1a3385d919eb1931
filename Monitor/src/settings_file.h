// The monitor's settings file "MZTKelvaneConfig" in the data folder: three
// lines "isScreenShot=…", "silentmode=…", "autocheckupdate=…".
#pragma once

#include <string>

namespace kelvane_monitor {

struct MonitorSettings {
    bool screenshot = false;
    bool silentMode = false;
    bool autoCheckUpdate = true;
};

// "<data folder>/MZTKelvaneConfig"; empty without a data folder.
std::string settingsFilePath();

// Reads every value the file holds first; a key that is missing or holds
// neither "true" nor "false" keeps the default. Only then, when any key was
// missing, the file is written once, whole, with the values read and the
// defaults (atomically, mode 0600), so that no value the user set is lost.
MonitorSettings loadSettings(const std::string& path);

// The file's text for `settings`, each line ending with a line feed.
std::string settingsText(const MonitorSettings& settings);

// Writes the whole file for `settings` (atomically, mode 0600); a failure is
// logged. Nothing is written without a path.
void saveSettings(const std::string& path, const MonitorSettings& settings);

} // namespace kelvane_monitor
