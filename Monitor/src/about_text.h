// The about box's text: a template of the interface language with the
// system's names and versions filled in, and the installed components.
#pragma once

#include <string>

namespace kelvane_monitor {

struct AboutValues {
    std::string kelvaneName;      // =KelvaneName=
    std::string serverVersion;    // =ServerVersion=
    std::string monitorVersion;   // =MonitorVersion=
    std::string publisher;        // =Publisher=
    std::string thisYear;         // =ThisYear=
    std::string installerVersion; // =InstallerVersion=: the component list
};

// Every marker of `templateText` replaced by its value. The component list
// goes in last, so that a component's own text is never taken as a marker.
std::string fillAboutText(const std::string& templateText, const AboutValues& values);

// The installed components below `dataFolder`: for each "DisplayName.txt"
// found (depth first, names in order), its text and the "Version.txt" beside
// it as "<name> <label><version> \n". Links are not followed; the texts lose
// surrounding white space.
std::string listComponents(const std::string& dataFolder, const std::string& versionLabel);

// The about box's values of this build, with `components` as the list.
AboutValues aboutValuesOfThisBuild(const std::string& components);

} // namespace kelvane_monitor
