/*
 * Reads and writes the monitor's three true/false settings as key=value lines in one file.
 * loadSettings reads the whole file into a string, looks each key up in it, and rewrites the file
 * through saveSettings when any key is absent. saveSettings always writes the complete text from
 * settingsText through an atomic replace with mode 0600.
 */
#include "settings_file.h"

#include <fstream>
#include <sstream>

#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "platform/atomic_file.h"

namespace kelvane_monitor {

namespace {

// The value of `key` in `text`: "key=false" first, then "key=true", as the
// file has always been read; nothing when neither is there.
bool readKey(const std::string& text, const std::string& key, bool& value) {
    // The search runs over the whole text, not line by line, so "key=false" anywhere wins over
    // "key=true". For example, "silentmode=true\nsilentmode=false" reads as false.
    if (text.find(key + "=false") != std::string::npos) {
        value = false;
        return true;
    }
    if (text.find(key + "=true") != std::string::npos) {
        value = true;
        return true;
    }
    return false;
}

} // namespace

std::string settingsFilePath() {
    const std::string folder = getCopyPath();
    // An empty path means no file to loadSettings and saveSettings: the defaults are returned and
    // nothing is written.
    return folder.empty() ? std::string() : folder + "/MZTKelvaneConfig";
}

std::string settingsText(const MonitorSettings& settings) {
    const auto word = [](bool value) { return value ? "true" : "false"; };
    // With the defaults this gives "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n".
    return std::string("isScreenShot=") + word(settings.screenshot) + "\n" +
           "silentmode=" + word(settings.silentMode) + "\n" +
           "autocheckupdate=" + word(settings.autoCheckUpdate) + "\n";
}

MonitorSettings loadSettings(const std::string& path) {
    MonitorSettings settings;
    if (path.empty())
        return settings;
    std::string text;
    {
        // A file that cannot be opened leaves text empty, so every key counts as missing and the
        // defaults are written out.
        std::ifstream file(path, std::ios::binary);
        std::ostringstream contents;
        contents << file.rdbuf();
        text = contents.str();
    }
    // readKey is the left operand, so every key is still read after an earlier one was missing;
    // with && the other way round, short-circuiting would skip the later reads.
    bool complete = readKey(text, "isScreenShot", settings.screenshot);
    complete = readKey(text, "silentmode", settings.silentMode) && complete;
    complete = readKey(text, "autocheckupdate", settings.autoCheckUpdate) && complete;
    if (!complete)
        saveSettings(path, settings);
    return settings;
}

void saveSettings(const std::string& path, const MonitorSettings& settings) {
    if (path.empty() || qo::platform::replaceFileContents(path, settingsText(settings), 0600) != 0)
        logWarning("Monitor settings: cannot write ", path.c_str());
}

} // namespace kelvane_monitor
