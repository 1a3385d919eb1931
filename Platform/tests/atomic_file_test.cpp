#include "platform/atomic_file.h"

#include "file_mode.h"
#include "kelvane_test/isolated_environment.h"

#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qo::platform;
using kelvane_test::makeTempFolder;
using kelvane_test::readFile;
using kelvane_test::writeFile;
using platform_test::modeOf;

namespace {

// Entries of `folder` whose names show a temporary file of the replacement.
std::vector<std::string> temporaryNames(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.find(".tmp-") != std::string::npos)
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Sets the process umask for a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }

private:
    mode_t old_;
};

} // namespace

TEST(AtomicFile, ContentAndExactModeReplaceTheOldFile) {
    // The restrictive umask must not narrow a machine-wide file's mode, and
    // a wide old mode must not survive into a private file.
    ScopedUmask restrictive(077);
    const struct {
        int oldMode;
        mode_t newMode;
    } cases[] = {{0600, 0644}, {0644, 0600}, {0755, 0640}, {-1, 0644}};
    const std::string folder = makeTempFolder("replace");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newMode);
        const std::string path = folder + "/file" + std::to_string(c.newMode);
        if (c.oldMode >= 0)
            writeFile(path, "old content that is longer than the new", c.oldMode);
        ASSERT_EQ(replaceFileContents(path, "new", c.newMode), 0);
        EXPECT_EQ(readFile(path), "new");
        EXPECT_EQ(modeOf(path), static_cast<int>(c.newMode));
    }
    ASSERT_EQ(replaceFileContents(folder + "/empty", "", 0600), 0);
    EXPECT_EQ(readFile(folder + "/empty"), "");
    EXPECT_TRUE(temporaryNames(folder).empty());
}

TEST(AtomicFile, FailureLeavesTheOldStateAndNoTemporaryFile) {
    const std::string folder = makeTempFolder("failure");

    // A folder in the target's place: the rename fails after the temporary
    // file was written.
    const std::string occupied = folder + "/occupied";
    ASSERT_EQ(mkdir(occupied.c_str(), 0700), 0);
    writeFile(occupied + "/inside", "kept");
    EXPECT_NE(replaceFileContents(occupied, "new", 0600), 0);
    EXPECT_EQ(readFile(occupied + "/inside"), "kept");

    // No folder to create the temporary file in.
    EXPECT_EQ(replaceFileContents(folder + "/missing/file", "new", 0600), ENOENT);
    EXPECT_EQ(replaceFileContents("", "new", 0600), EINVAL);
    EXPECT_TRUE(temporaryNames(folder).empty());

    // A folder this user may not write in (root writes anyway).
    if (geteuid() != 0) {
        const std::string locked = makeTempFolder("locked");
        writeFile(locked + "/file", "old");
        ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
        EXPECT_EQ(replaceFileContents(locked + "/file", "new", 0600), EACCES);
        EXPECT_EQ(readFile(locked + "/file"), "old");
        EXPECT_TRUE(temporaryNames(locked).empty());
        ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    }
}

TEST(AtomicFile, LinkAtTheTargetIsReplacedNotWrittenThrough) {
    const std::string folder = makeTempFolder("link");
    const std::string victim = folder + "/victim";
    writeFile(victim, "victim's content", 0644);
    const std::string path = folder + "/settings";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

    ASSERT_EQ(replaceFileContents(path, "new", 0600), 0);

    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(readFile(victim), "victim's content");
    EXPECT_EQ(modeOf(victim), 0644);
}

TEST(AtomicFile, StrayTemporaryNamesDoNotMatter) {
    // Left by a writer that died, or planted: neither blocks the next
    // replacement nor is written through.
    const std::string folder = makeTempFolder("stray");
    const std::string path = folder + "/file";
    const std::string victim = folder + "/victim";
    writeFile(victim, "victim's content");
    writeFile(path + ".tmp-XXXXXX", "stray");
    writeFile(path + ".tmp", "stray");
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp-AAAAAA").c_str()), 0);

    ASSERT_EQ(replaceFileContents(path, "new", 0600), 0);
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(readFile(path + ".tmp-XXXXXX"), "stray");
    EXPECT_EQ(readFile(victim), "victim's content");
}
