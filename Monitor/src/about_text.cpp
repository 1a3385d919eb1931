/*
 * Builds the about box's text in two ways. It fills a template's markers with this build's names,
 * versions and current year. It also produces a component list by walking a data folder depth
 * first, reading each DisplayName.txt and the Version.txt beside it. The list from listComponents
 * goes into aboutValuesOfThisBuild, whose values fillAboutText puts into the template. The helpers
 * share no state.
 */
#include "about_text.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "monitor_build_settings.h"

namespace kelvane_monitor {

namespace {

// Builds a new string from the pieces between matches, so text just inserted is never searched
// again. For example, marker "=A=" in "x=A=y" with value "1" gives "x1y".
std::string replaceAll(std::string text, const std::string& marker, const std::string& value) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(marker, from)) != std::string::npos;) {
        out.append(text, from, at - from);
        out += value;
        from = at + marker.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    // The length is last minus first plus one. For "  ab " first is 2 and last is 3, giving "ab".
    // All-blank or empty input gives "".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A small text file of the data folder; never through a link, at most 4 KiB.
std::string readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buffer[4096];
    std::string text;
    ssize_t got = 0;
    // A later read can take the text past 4096 bytes. The substr below cuts it back to at most
    // 4096. A failed open returns "".
    while (text.size() < sizeof buffer && (got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text.substr(0, sizeof buffer);
}

void walk(const std::string& folder, const std::string& label, int depth, std::string& out) {
    // Stops at 16 levels below the data folder, so a deep tree cannot recurse without bound.
    if (depth > 16)
        return;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    // Sorting makes the output order independent of readdir's order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat info {};
        // lstat reports a link as a link, so links are neither descended into nor read.
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            walk(path, label, depth + 1, out);
        } else if (S_ISREG(info.st_mode) && name == "DisplayName.txt") {
            // DisplayName "Foo", label "v" and Version "1.2" give "Foo v1.2 \n". A missing
            // Version.txt gives "Foo v \n".
            out += trimmed(readSmallFile(path)) + " " + label +
                   trimmed(readSmallFile(folder + "/Version.txt")) + " \n";
        }
    }
}

} // namespace

std::string fillAboutText(const std::string& templateText, const AboutValues& values) {
    std::string text = templateText;
    text = replaceAll(text, "=KelvaneName=", values.kelvaneName);
    text = replaceAll(text, "=ServerVersion=", values.serverVersion);
    text = replaceAll(text, "=MonitorVersion=", values.monitorVersion);
    text = replaceAll(text, "=Publisher=", values.publisher);
    text = replaceAll(text, "=ThisYear=", values.thisYear);
    return replaceAll(text, "=InstallerVersion=", values.installerVersion);
}

std::string listComponents(const std::string& dataFolder, const std::string& versionLabel) {
    std::string out;
    // An empty folder name gives an empty list without touching the file system.
    if (!dataFolder.empty())
        walk(dataFolder, versionLabel, 0, out);
    return out;
}

AboutValues aboutValuesOfThisBuild(const std::string& components) {
    AboutValues values;
    values.kelvaneName = "MZTKelvane";
    values.serverVersion = kKelvaneServerVersion;
    values.monitorVersion = kKelvaneMonitorVersion;
    values.publisher = kKelvanePublisher;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // tm_year counts from 1900. If localtime_r fails, the year is empty and =ThisYear= is replaced
    // by nothing.
    values.thisYear =
        localtime_r(&now, &local) != nullptr ? std::to_string(local.tm_year + 1900) : std::string();
    values.installerVersion = components;
    return values;
}

} // namespace kelvane_monitor
