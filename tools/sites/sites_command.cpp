/*
 * Carries out the MZTKelvaneSites commands. runSitesCommand picks a command from the first
 * argument, or list when there is none, and passes it to listSites, allowSite, revokeOrigin or
 * switchLog. Origins given to allow and revoke first go through plainOrigin, so both commands work
 * on the same normalised registry value name. Approvals are read and written through sites_store,
 * and the administrator's list is only read. The log commands write or remove a settings file in
 * the user's temporary folder, replacing it whole; results go to out, refusals to err, and the
 * result is always one of the kExit codes.
 */
#include "sites_command.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvane/plain_origin.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "sites_store.h"

namespace kelvane_sites {

namespace {

using qo::platform::Hive;

// The log settings file the gateway looks for (programs' folder, /etc, then
// the user's temporary folder; the first found wins).
constexpr char kLogSettingsName[] = "MZTKelvane.ini";
// The level used when "log on" is given none; switchLog accepts only 1 to 5.
constexpr int kDefaultLogLevel = 5;

// Printed to out for --help, -h and help; its exit-status lines describe the kExit codes.
constexpr char kHelp[] =
    "Usage: MZTKelvaneSites [command]\n"
    "\n"
    "Which web sites may use the MZTKelvane gateway, and its log.\n"
    "\n"
    "  list              the origins you approved and the administrator's allow-list\n"
    "                    (the default command)\n"
    "  allow <origin>    approve an origin for good, e.g. https://trade.example:8443;\n"
    "                    only a plain scheme://host[:port] is accepted\n"
    "  revoke <origin>   withdraw your approval of an origin\n"
    "  log on [level]    write a log (level 1 to 5, default 5) to\n"
    "                    kelvane_YYYYMMDD.log in the user's temporary folder\n"
    "  log off           stop writing it\n"
    "  --help            this text\n"
    "\n"
    "A running gateway reads approvals whenever a page opens a session: an\n"
    "approval also lifts a refusal given earlier in this run (Deny in the\n"
    "dialog), a revocation stops new sessions of that origin (sessions already\n"
    "open run on). A refusal without approval lasts until the gateway stops.\n"
    "The log setting is read when the gateway starts.\n"
    "\n"
    "Exit status: 0 done, 1 nothing to revoke or a file cannot be written,\n"
    "2 unknown command or an origin that is not plain.\n";

// The normalised origin, or nothing (said on `err`).
std::optional<std::string> plainOrigin(const std::string& text, std::ostream& err) {
    std::optional<std::string> origin = kelvane::normalisePlainOrigin(text);
    if (!origin)
        err << "MZTKelvaneSites: \"" << text
            << "\" is not a plain origin scheme://host[:port] (ASCII, no path, no user name; "
               "an internationalised host as punycode)\n";
    return origin;
}

// Always returns kExitDone. An empty list prints (none) rather than failing, and an approval shows
// its since time only when one was read back.
int listSites(std::ostream& out) {
    const std::string userHive = qo::platform::regHivePath(Hive::CurrentUser);
    out << "Approved by you (" << kApprovedKey << " in " << userHive << "):\n";
    std::vector<ApprovedSite> approved = approvedSites();
    if (approved.empty())
        out << "  (none)\n";
    for (const ApprovedSite& site : approved) {
        out << "  " << site.origin;
        if (!site.since.empty())
            out << "  (since " << site.since << ")";
        out << "\n";
    }
    // The administrator's section comes after the user's, and the tests locate user entries
    // between the two headings.
    const std::string machineHive = qo::platform::regHivePath(Hive::LocalMachine);
    out << "Allowed by the administrator, read-only (" << kMachineKey << "\\" << kMachineValue
        << " in " << machineHive << "):\n";
    std::vector<std::string> machine = machineAllowList();
    if (machine.empty())
        out << "  (none)\n";
    for (const std::string& origin : machine)
        out << "  " << origin << "\n";
    return kExitDone;
}

// A text that is not a plain origin gives kExitUsage before anything is written. Approving an
// origin that is already approved stores the current time under it again.
int allowSite(const std::string& text, std::ostream& out, std::ostream& err) {
    std::optional<std::string> origin = plainOrigin(text, err);
    if (!origin)
        return kExitUsage;
    if (!approveSite(*origin)) {
        err << "MZTKelvaneSites: cannot write " << qo::platform::regHivePath(Hive::CurrentUser)
            << "\n";
        return kExitFailed;
    }
    out << "Approved for good: " << *origin << "\n";
    return kExitDone;
}

// Deletes by the normalised name, so it removes exactly what allow stored. A name that is not
// stored gives kExitFailed, and any other registry status is reported as a write failure.
int revokeOrigin(const std::string& text, std::ostream& out, std::ostream& err) {
    std::optional<std::string> origin = plainOrigin(text, err);
    if (!origin)
        return kExitUsage;
    const RevokeResult removed = revokeSite(*origin);
    if (removed == RevokeResult::NotApproved) {
        err << "MZTKelvaneSites: " << *origin << " is not among the origins you approved\n";
        return kExitFailed;
    }
    if (removed != RevokeResult::Revoked) {
        err << "MZTKelvaneSites: cannot write " << qo::platform::regHivePath(Hive::CurrentUser)
            << "\n";
        return kExitFailed;
    }
    out << "Approval withdrawn: " << *origin << "\n";
    // Revocation touches only the user's approvals, so an origin still named on the machine
    // allow-list remains allowed, and the user is told.
    if (onMachineList(*origin))
        out << "It stays allowed: the administrator's allow-list names it.\n";
    return kExitDone;
}

// Replaced whole, so the gateway never reads half a settings file.
bool writePrivateFile(const std::string& path, const std::string& content) {
    // Mode 0600 limits the settings file to its owner; success means replaceFileContents returned
    // zero.
    return qo::platform::replaceFileContents(path, content, 0600) == 0;
}

bool fileExists(const std::string& path) {
    // Any stat failure, not only a missing file, counts as absent.
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// A settings file found before the user's own one decides the log instead.
void tellAboutEarlierSettings(std::ostream& out) {
    // Checks the program folder and the system settings folder, which are searched before the
    // user's temporary folder. An empty folder path is skipped, so no path of the form
    // "/MZTKelvane.ini" is checked.
    for (const std::string& folder :
         {qo::platform::programFolder(), qo::platform::systemSettingsFolder()}) {
        const std::string path = folder + "/" + kLogSettingsName;
        if (!folder.empty() && fileExists(path))
            out << "Note: " << path << " is read first and decides the log.\n";
    }
}

int switchLog(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // An empty result means there is no private temporary folder, so nothing is written or
    // removed.
    const std::string folder = qo::platform::userTempFolder();
    if (folder.empty()) {
        err << "MZTKelvaneSites: the user's temporary folder is not a private folder of yours\n";
        return kExitFailed;
    }
    const std::string settings = folder + "/" + kLogSettingsName;
    // For log off, a settings file that is already absent (ENOENT) still counts as done, so
    // turning the log off twice succeeds.
    if (args.size() == 2 && args[1] == "off") {
        if (unlink(settings.c_str()) != 0 && errno != ENOENT) {
            err << "MZTKelvaneSites: cannot remove " << settings << ": " << strerror(errno) << "\n";
            return kExitFailed;
        }
        out << "Logging off from the gateway's next start (" << settings << " removed).\n";
        tellAboutEarlierSettings(out);
        return kExitDone;
    }
    // -1 is not an exit code. It tells runSitesCommand these arguments form no log command, which
    // then reports an unknown command with kExitUsage. For example, "log", "log maybe" and "log on
    // 5 x" all end here.
    if (args.size() < 2 || args.size() > 3 || args[1] != "on")
        return -1;
    int level = kDefaultLogLevel;
    if (args.size() == 3) {
        const std::string& text = args[2];
        // Only one digit from 1 to 5 passes, so 0, 6, 05 and signed values are refused. "4" gives
        // level 4 as '4' minus '0'.
        if (text.size() != 1 || text[0] < '1' || text[0] > '5') {
            err << "MZTKelvaneSites: the log level is 1 (fatal only) to 5 (everything), not \""
                << text << "\"\n";
            return kExitUsage;
        }
        level = text[0] - '0';
    }
    // The message below names a dated file kelvane_YYYYMMDD.log in this same folder, and the test
    // looks for a file starting with kelvane_ there.
    const std::string logBase = folder + "/kelvane.log";
    // For level 4 this gives three lines, [MZTKelvane], Log File=<folder>/kelvane.log and Log
    // Level=4, exactly as the test compares them.
    const std::string content =
        "[MZTKelvane]\nLog File=" + logBase + "\nLog Level=" + std::to_string(level) + "\n";
    if (!writePrivateFile(settings, content)) {
        err << "MZTKelvaneSites: cannot write " << settings << ": " << strerror(errno) << "\n";
        return kExitFailed;
    }
    out << "Logging on (level " << level << ") from the gateway's next start: " << folder
        << "/kelvane_YYYYMMDD.log (settings " << settings << ").\n";
    tellAboutEarlierSettings(out);
    return kExitDone;
}

} // namespace

int runSitesCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // No arguments means list, and list takes no further argument. allow and revoke need exactly
    // one origin, and any other count falls through to the unknown-command message.
    const std::string command = args.empty() ? "list" : args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        out << kHelp;
        return kExitDone;
    }
    if (command == "list" && args.size() <= 1)
        return listSites(out);
    if (command == "allow" && args.size() == 2)
        return allowSite(args[1], out, err);
    if (command == "revoke" && args.size() == 2)
        return revokeOrigin(args[1], out, err);
    if (command == "log") {
        // A negative result means switchLog saw no log command, so control falls through to the
        // unknown-command message below.
        int result = switchLog(args, out, err);
        if (result >= 0)
            return result;
    }
    // Every argument is echoed so the user sees what was not understood.
    err << "MZTKelvaneSites: unknown command";
    for (const std::string& arg : args)
        err << " " << arg;
    err << " (see MZTKelvaneSites --help)\n";
    return kExitUsage;
}

} // namespace kelvane_sites
