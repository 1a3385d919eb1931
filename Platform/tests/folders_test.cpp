/*
 * Checks where the platform layer places per-user, machine and program folders and how it creates
 * them. Tests run inside the isolated root, where the data, config, temp and runtime folders
 * resolve below it, and ScopedEnv overrides single environment variables for one scope.
 * expectPrivateDir is the shared check: a real directory, not a symlink, mode 0700, owned by the
 * effective user. Several cases plant symlinks, plain files or foreign-owned folders and check
 * that they are refused and left unchanged.
 */
#include "platform/folders.h"

#include "file_mode.h"
#include "kelvane_test/isolated_environment.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qo::platform;
using kelvane_test::isolatedRoot;
using kelvane_test::makeTempFolder;
using kelvane_test::ScopedEnv;
using kelvane_test::writeFile;
using platform_test::modeOf;

namespace {

// Effective uid as decimal text, part of the per-user temp folder name.
std::string uidText() {
    return std::to_string(static_cast<unsigned long>(geteuid()));
}

// lstat, not stat, so a symlink to a directory fails S_ISDIR; masking with 07777 makes setuid,
// setgid or sticky bits fail the 0700 check too.
void expectPrivateDir(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
}

} // namespace

// Only the temp folder name carries the uid, e.g. MZTKelvane-1000 for uid 1000; the others sit in
// per-user XDG places.
TEST(Folders, PerUserFoldersAreCreatedPrivateInTheirXdgPlaces) {
    const std::string& root = isolatedRoot();
    const struct {
        std::string actual;
        std::string expected;
    } cases[] = {
        {dataFolder(), root + "/data/MZTKelvane"},
        {configFolder(), root + "/config/MZTKelvane"},
        {userTempFolder(), root + "/tmp/MZTKelvane-" + uidText()},
        {runtimeFolder(), root + "/runtime/MZTKelvane"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
        expectPrivateDir(c.expected);
    }
}

// Each rejected XDG_RUNTIME_DIR value gives a run subfolder of the user temp folder instead,
// created private as well.
TEST(Folders, RuntimeFolderFallsBackToTheUserTempFolder) {
    std::string notADirectory = isolatedRoot() + "/runtime-file";
    writeFile(notADirectory, "");
    std::string linkToDir = isolatedRoot() + "/runtime-link";
    ASSERT_EQ(symlink((isolatedRoot() + "/runtime").c_str(), linkToDir.c_str()), 0);
    // Unset, relative, not a directory, a symlink: none is a runtime
    // folder we can trust.
    const char* values[] = {nullptr, "relative/run", notADirectory.c_str(), linkToDir.c_str()};
    for (const char* value : values) {
        ScopedEnv env("XDG_RUNTIME_DIR", value);
        std::string expected = userTempFolder() + "/run";
        EXPECT_EQ(runtimeFolder(), expected) << (value ? value : "(unset)");
        expectPrivateDir(expected);
    }
}

// Unset and relative values are treated alike: data falls back to HOME/.local/share and config to
// HOME/.config.
TEST(Folders, UnsetOrRelativeXdgVariablesFallBackToHome) {
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
    const std::string home = isolatedRoot() + "/home";
    EXPECT_EQ(homeFolder(), home);
    EXPECT_EQ(dataFolder(), home + "/.local/share/MZTKelvane");
    EXPECT_EQ(configFolder(), home + "/.config/MZTKelvane");
    // Missing parents are created private as well.
    expectPrivateDir(home + "/.local");
    expectPrivateDir(home + "/.local/share");
    expectPrivateDir(home + "/.local/share/MZTKelvane");
}

// A symlink planted under the expected temp name makes userTempFolder empty, and runtimeFolder,
// which would fall back under it, empty too; the target keeps 0755 and gets no run subfolder.
TEST(Folders, SymlinkedUserTempFolderIsRefusedAndNotChanged) {
    std::string tmp = makeTempFolder("tmpdir");
    std::string elsewhere = makeTempFolder("elsewhere");
    chmod(elsewhere.c_str(), 0755);
    std::string link = tmp + "/MZTKelvane-" + uidText();
    ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);

    ScopedEnv tmpEnv("TMPDIR", tmp.c_str());
    ScopedEnv runEnv("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(userTempFolder(), "");
    EXPECT_EQ(runtimeFolder(), "");
    EXPECT_EQ(modeOf(elsewhere), 0755) << "the link target must not be touched";
    struct stat st {};
    EXPECT_NE(lstat((elsewhere + "/run").c_str(), &st), 0);
}

// Missing levels are created and an existing own directory is tightened to 0700; only the last
// component must be a real directory, symlinked parents are followed.
TEST(Folders, MakePrivateFolderAcceptsOnlyOwnRealDirectories) {
    std::string base = makeTempFolder("private");
    std::string realDir = base + "/real";
    ASSERT_EQ(mkdir(realDir.c_str(), 0755), 0);
    std::string linkDir = base + "/link";
    ASSERT_EQ(symlink(realDir.c_str(), linkDir.c_str()), 0);
    std::string file = base + "/file";
    writeFile(file, "x");

    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {base + "/a/b/c", true},    // nested, all created
        {realDir, true},            // existing and ours: tightened to 0700
        {linkDir + "/inner", true}, // a symlinked parent is fine
        {linkDir, false},           // the folder itself must not be a link
        {file, false},              // nor a file
        {file + "/below", false},   // nor below a file
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(makePrivateFolder(c.path), c.ok) << c.path;
        if (c.ok)
            expectPrivateDir(c.path);
    }
    // Intermediate levels created on the way to a/b/c are private too, not only the last.
    expectPrivateDir(base + "/a");
    expectPrivateDir(base + "/a/b");
    expectPrivateDir(realDir + "/inner");
}

// Lines may be indented and spaced around the equals sign; $HOME expands only as a whole word, so
// $HOMEDIR/x falls back to the default; relative values, commented lines and unterminated quotes
// are ignored; a trailing slash is dropped, escaped quotes unescaped, and a later line wins.
TEST(Folders, UserDirectoriesFollowTheUserDirsFile) {
    const std::string home = isolatedRoot() + "/home";
    const struct {
        const char* file; // null: no user-dirs.dirs
        std::string desktop;
        std::string documents;
        std::string downloads;
    } cases[] = {
        {nullptr, home + "/Desktop", home + "/Documents", home + "/Downloads"},
        {"# written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
         "  XDG_DOCUMENTS_DIR = \"/srv/my docs/\"\n"
         "XDG_DOWNLOAD_DIR=\"relative/dl\"\n",
         home + "/Schreibtisch", "/srv/my docs", home + "/Downloads"},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOMEDIR/x\"\n"
         "XDG_DOWNLOAD_DIR=\"/dl/a\\\"b\"\n",
         home, home + "/Documents", "/dl/a\"b"},
        {"#XDG_DESKTOP_DIR=\"/commented\"\n"
         "XDG_DOCUMENTS_DIR=\"/unterminated\n"
         "XDG_DOWNLOAD_DIR=\"/first\"\n"
         "XDG_DOWNLOAD_DIR=\"/second\"\n",
         home + "/Desktop", home + "/Documents", "/second"},
    };
    const std::string dirsFile = isolatedRoot() + "/config/user-dirs.dirs";
    for (const auto& c : cases) {
        unlink(dirsFile.c_str());
        if (c.file != nullptr)
            writeFile(dirsFile, c.file);
        EXPECT_EQ(desktopFolder(), c.desktop) << (c.file ? c.file : "(no file)");
        EXPECT_EQ(documentsFolder(), c.documents) << (c.file ? c.file : "(no file)");
        EXPECT_EQ(downloadsFolder(), c.downloads) << (c.file ? c.file : "(no file)");
    }
    unlink(dirsFile.c_str());
    // With no file present, the environment variable is used over the default.
    ScopedEnv env("XDG_DOCUMENTS_DIR", "/from/env");
    EXPECT_EQ(documentsFolder(), "/from/env");
}

// With HOME unset, home comes from the password entry, trailing slashes trimmed except a lone root
// slash.
TEST(Folders, HomeAndUserNameComeFromThePasswordDatabase) {
    passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(userName(), pw->pw_name);
    ScopedEnv env("HOME", nullptr);
    std::string expected = pw->pw_dir;
    while (expected.size() > 1 && expected.back() == '/')
        expected.pop_back();
    EXPECT_EQ(homeFolder(), expected);
}

// The override is reported as given but not created.
TEST(Folders, MachineFolderIsNamedButNeverCreated) {
    std::string wanted = isolatedRoot() + "/no-machine-yet";
    {
        ScopedEnv env("MZTKELVANE_MACHINE_DIR", wanted.c_str());
        EXPECT_EQ(machineFolder(), wanted);
        EXPECT_EQ(modeOf(wanted), -1);
    }
    ScopedEnv env("MZTKELVANE_MACHINE_DIR", nullptr);
    EXPECT_EQ(machineFolder(), "/var/lib/MZTKelvane");
    EXPECT_EQ(systemSettingsFolder(), "/etc");
}

TEST(Folders, ProgramNamesMapToTheProgramFolder) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string self(exe, static_cast<std::size_t>(n));
    const std::string folder = self.substr(0, self.rfind('/'));
    EXPECT_EQ(programFolder(), folder);

    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"MZTKelvane.exe", folder + "/MZTKelvane"},
        {"MZTKelvaneWorker.EXE", folder + "/MZTKelvaneWorker"},
        {"MZTKelvaneDialog", folder + "/MZTKelvaneDialog"},
        {"..\\..\\evil.exe", folder + "/evil"},
        {"/usr/bin/tool", folder + "/tool"},
        {".exe", folder + "/.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(programPath(c.name), c.path) << c.name;
}

// Needs root to plant a world-writable folder owned by root; a forked child drops to uid 65534 and
// reports each wrong outcome as a bit of its exit code, 77 meaning it could not switch user.
TEST(Folders, UserTempFolderOwnedBySomeoneElseIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to prepare a folder owned by another user";
    // A shared temporary folder in which another user (here root) planted
    // the folder name of user 65534 before that user came.
    std::string tmp = makeTempFolder("shared-tmp");
    chmod(tmp.c_str(), 01777);
    // The isolated root is opened to 0755 so the unprivileged child can reach the shared folder,
    // and closed to 0700 once it exits.
    chmod(isolatedRoot().c_str(), 0755);
    std::string planted = tmp + "/MZTKelvane-65534";
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    chmod(planted.c_str(), 0777);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        setenv("TMPDIR", tmp.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        int failures = 0;
        if (!userTempFolder().empty())
            failures |= 1;
        if (!runtimeFolder().empty())
            failures |= 2;
        if (makePrivateFolder(planted))
            failures |= 4;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod(isolatedRoot().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: temp folder, 2: runtime folder, 4: makePrivateFolder";
    EXPECT_EQ(modeOf(planted), 0777) << "a foreign folder is not changed";
}
