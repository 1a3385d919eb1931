// The session folders' clean start, the version marker and the exclusive
// copy, all without a shell and without following links.
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvane_session/dispatch.h"
#include "kelvane_test/isolated_environment.h"
#include "session_files.h"
#include "session_table.h"
#include "test_support.h"

using namespace kelvane_test;
using namespace session_test;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link reports its own type and mode rather than its target's. When lstat fails,
// the failure is reported with the path and the zero-initialised stat gives mode 0, so the S_ISDIR
// and permission checks that follow fail too.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// The first initSessionTable prepares the tables so the data folder's path can be read and
// leftovers planted under Tempfile. The second call is the one under test: only the slot folders
// may remain, each an empty directory with mode 0700, and nothing a link pointed at may be
// touched.
TEST(SessionFolders, StartRemovesEarlierRunsWithoutFollowingLinks) {
    initSessionTable();
    const std::string data = kelvane_session::sessionCopyPath();
    const std::string temp = data + "/Tempfile";

    // An earlier run's leftovers: copies, nested folders, a read-only file,
    // and links that lead out of the tree.
    std::string outside = makeTempFolder("outside");
    writeFile(outside + "/keep.txt", "keep");
    writeFile(temp + "/Session_3/Adapter.so", "old copy");
    fs::create_directories(temp + "/Session_40/deep/deeper");
    writeFile(temp + "/Session_40/deep/deeper/file", "x");
    writeFile(temp + "/stray.so", "x");
    // A read-only file checks that removal does not depend on the file being writable.
    chmod((temp + "/stray.so").c_str(), 0400);
    // A link inside a slot folder that leads to a folder outside the tree must be unlinked, not
    // descended into, or keep.txt would be deleted.
    fs::create_symlink(outside, temp + "/Session_5/link-to-folder");
    fs::create_symlink(outside + "/keep.txt", temp + "/link-to-file");
    // Session_7 is replaced by a link to the outside folder, so a slot folder's own name is a
    // link. Start must remove the link itself and make a real directory in its place.
    fs::remove_all(temp + "/Session_7");
    fs::create_symlink(outside, temp + "/Session_7");

    initSessionTable();

    // Only the names directly under Tempfile are collected. stray.so, link-to-file and Session_40
    // (a number past the slots) must all be gone.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp))
        names.insert(entry.path().filename().string());
    std::set<std::string> expected;
    for (int slot = 0; slot < KELVANE_SESSION_COUNT; ++slot)
        expected.insert("Session_" + std::to_string(slot));
    EXPECT_EQ(names, expected);
    for (int slot = 0; slot < KELVANE_SESSION_COUNT; ++slot) {
        std::string folder = temp + "/Session_" + std::to_string(slot);
        mode_t mode = modeOf(folder);
        EXPECT_TRUE(S_ISDIR(mode)) << folder;
        // Only the owner's bits may be set: 0700, with nothing for group or others.
        EXPECT_EQ(mode & 0777, 0700u) << folder;
        EXPECT_TRUE(fs::is_empty(folder)) << folder;
    }
    EXPECT_EQ(modeOf(temp) & 0777, 0700u);
    // The outside file and folder surviving shows that no link was followed while the tree was
    // removed.
    EXPECT_EQ(readFile(outside + "/keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(outside));

    // Other content of the data folder is not the sessions' to remove.
    EXPECT_TRUE(fs::exists(data + "/MZTKelvaneMainVersion"));
}

// The marker must hold exactly the service's version text. An older text is replaced in full, and
// a link placed at the marker's path is neither written through nor kept from being replaced
// later.
TEST(SessionFolders, VersionMarkerIsWrittenExactlyAndNeverThroughALink) {
    initSessionTable();
    const std::string marker = kelvane_session::sessionCopyPath() + "/MZTKelvaneMainVersion";
    EXPECT_EQ(readFile(marker), "Kelvane version=1.0.23.0510");

    // The old text is longer than the new one, so a write that did not truncate the file would
    // leave its tail after the new version text.
    writeFile(marker, "Kelvane version=0.0.0.1 and a longer old text");
    initSessionTable();
    EXPECT_EQ(readFile(marker), "Kelvane version=1.0.23.0510");

    std::string victim = makeTempFolder("victim") + "/file";
    writeFile(victim, "untouched");
    fs::remove(marker);
    // The marker becomes a link to a file outside the data folder. Start must not write through
    // it, so the victim keeps its text.
    fs::create_symlink(victim, marker);
    initSessionTable();
    EXPECT_EQ(readFile(victim), "untouched");
    // Once the link is gone, the next start writes the marker again.
    fs::remove(marker);
    initSessionTable();
    EXPECT_EQ(readFile(marker), "Kelvane version=1.0.23.0510");
}

// copyFileExclusive copies only into a name that does not exist yet, and the copy gets mode 0700.
// Any existing entry at the target is refused: a file, a dangling link or a directory. So is a
// missing source or a folder as the source.
TEST(SessionFiles, ExclusiveCopyRefusesEveryExistingTarget) {
    std::string folder = makeTempFolder("copy");
    std::string source = folder + "/source.so";
    writeFile(source, std::string(200000, 'S'));

    std::string target = folder + "/copy.so";
    ASSERT_TRUE(kelvane_session::copyFileExclusive(source, target));
    EXPECT_EQ(readFile(target), std::string(200000, 'S'));
    EXPECT_EQ(modeOf(target) & 0777, 0700u);

    EXPECT_FALSE(kelvane_session::copyFileExclusive(source, target)); // file
    std::string dangling = folder + "/dangling.so";
    fs::create_symlink(folder + "/nowhere", dangling);
    // The dangling link must be refused without creating the file it points to. That shows the
    // create does not follow links.
    EXPECT_FALSE(kelvane_session::copyFileExclusive(source, dangling));
    EXPECT_FALSE(fs::exists(folder + "/nowhere"));
    fs::create_directory(folder + "/dir.so");
    EXPECT_FALSE(kelvane_session::copyFileExclusive(source, folder + "/dir.so"));
    // A missing source fails and leaves no empty target behind.
    EXPECT_FALSE(kelvane_session::copyFileExclusive(folder + "/absent.so", folder + "/new.so"));
    EXPECT_FALSE(fs::exists(folder + "/new.so"));
    EXPECT_FALSE(kelvane_session::copyFileExclusive(folder, folder + "/new.so"));
}

// An absent path counts as removed. A link at the top is removed as a link while its target's
// contents survive. An empty path or a relative path is refused.
TEST(SessionFiles, RemoveTreeHandlesAbsentPathsAndLinksAtTheTop) {
    std::string folder = makeTempFolder("remove");
    EXPECT_TRUE(kelvane_session::removeTreeNoFollow(folder + "/absent"));
    std::string target = makeTempFolder("target");
    writeFile(target + "/file", "keep");
    fs::create_symlink(target, folder + "/link");
    EXPECT_TRUE(kelvane_session::removeTreeNoFollow(folder + "/link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/link")));
    EXPECT_EQ(readFile(target + "/file"), "keep");
    EXPECT_FALSE(kelvane_session::removeTreeNoFollow(""));
    EXPECT_FALSE(kelvane_session::removeTreeNoFollow("relative"));
}

} // namespace
