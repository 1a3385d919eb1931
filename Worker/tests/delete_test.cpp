// "-delete": only inside the program and data folders, never through a link,
// never recursively, and the empty folders it leaves go up to (not
// including) the allowed folder. The worker deletes its own copy afterwards.
#include <filesystem>
#include <unistd.h>

#include "worker_case.h"

namespace worker_test {

namespace {

namespace fs = std::filesystem;

// Replaces every occurrence of pattern by value; each next search starts after the inserted value,
// so a value holding the pattern is not expanded again. Example: expand("{p}/a/{p}", "{p}", "/r")
// gives "/r/a//r".
std::string expand(std::string text, const std::string& pattern, const std::string& value) {
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + value.size()))
        text.replace(at, pattern.size(), value);
    return text;
}

} // namespace

TEST_F(WorkerCase, DeleteStaysInsideTheAllowedFoldersAndNeverFollowsALink) {
    // Each case names the path given to -delete, the exit status it expects, the paths that must
    // be gone afterwards and the paths that must remain.
    const struct {
        const char* name;
        const char* path; // {program}, {data}, {outside} stand for the folders
        int exitCode;
        std::vector<const char*> gone;
        std::vector<const char*> kept;
    } cases[] = {
        {"a file outside", "{outside}/secret.txt", 4, {}, {"{outside}/secret.txt"}},
        {"a file behind a linked folder",
         "{program}/linkdir/secret.txt",
         4,
         {},
         {"{outside}/secret.txt"}},
        {"a way out by ..", "{program}/../outside/secret.txt", 4, {}, {"{outside}/secret.txt"}},
        {"a relative path", "outside/secret.txt", 4, {}, {"{outside}/secret.txt"}},
        {"the allowed folder itself", "{program}/", 4, {}, {"{program}/keep/file.txt"}},
        {"a link to a file goes as a link",
         "{program}/link.txt",
         0,
         {"{program}/link.txt"},
         {"{outside}/secret.txt"}},
        {"a link named as a folder goes as a link",
         "{program}/linkdir/",
         0,
         {"{program}/linkdir"},
         {"{outside}/secret.txt", "{outside}/dir"}},
        {"a file and the folders it leaves empty",
         "{program}/nest/deep/file.txt",
         0,
         {"{program}/nest"},
         {"{program}/keep/file.txt"}},
        {"the walk up stops at a folder that is not empty",
         "{program}/keep/file.txt",
         0,
         {"{program}/keep/file.txt"},
         {"{program}/keep/other.txt"}},
        {"a path ending with a separator is a folder",
         "{program}/empty.d\\",
         0,
         {"{program}/empty.d"},
         {"{program}/keep/file.txt"}},
        {"quotes are dropped; the data folder stays",
         "\"{data}/cache/lib.so\"",
         0,
         {"{data}/cache"},
         {"{data}/keep.txt"}},
        {"a folder that is not empty stays",
         "{program}/full/",
         1,
         {},
         {"{program}/full/inside.txt"}},
    };
    // Every case rebuilds the folders, files and links, since a case that succeeds deletes part of
    // them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        const std::string outside = root_ + "/outside";
        const auto place = [&](const std::string& text) {
            // Expands all three markers in one place, so case paths, folder lists and checks name
            // the same locations.
            return expand(expand(expand(text, "{program}", programFolder_), "{data}", dataFolder_),
                          "{outside}", outside);
        };
        // "{outside}/dir" lets the linked-folder case check that deleting the link leaves what it
        // points to alone; "{program}/empty.d" is the empty folder for the trailing-separator
        // case.
        for (const char* folder : {"{outside}/dir", "{program}/nest/deep", "{program}/keep",
                                   "{program}/full", "{program}/empty.d", "{data}/cache"})
            fs::create_directories(place(folder));
        for (const char* file :
             {"{outside}/secret.txt", "{program}/nest/deep/file.txt", "{program}/keep/file.txt",
              "{program}/keep/other.txt", "{program}/full/inside.txt", "{data}/cache/lib.so",
              "{data}/keep.txt"})
            kelvane_test::writeFile(place(file), "content");
        // linkdir leads out of the program folder to the outside folder and link.txt to the
        // outside secret, so "{program}/linkdir/secret.txt" reaches a file outside through a link.
        fs::create_symlink(outside, place("{program}/linkdir"));
        fs::create_symlink(outside + "/secret.txt", place("{program}/link.txt"));

        // The log text is printed with a wrong exit status, to show how the worker judged the
        // path.
        EXPECT_EQ(runWorker({"-delete", place(c.path)}).exitCode, c.exitCode) << logText();
        for (const char* path : c.gone)
            EXPECT_FALSE(kelvane_test::pathExists(place(path))) << path;
        for (const char* path : c.kept)
            EXPECT_TRUE(kelvane_test::pathExists(place(path))) << path;
        // Both allowed folders survive every case, even when the upward walk over emptied folders
        // reaches them.
        EXPECT_TRUE(kelvane_test::pathExists(programFolder_));
        EXPECT_TRUE(kelvane_test::pathExists(dataFolder_));
        // The worker's own copy goes at the end, whatever the outcome.
        EXPECT_FALSE(kelvane_test::pathExists(workerPath()));
    }
}

// Status 2 without a path, and unlike the outcomes above, the worker's own file stays.
TEST_F(WorkerCase, DeleteWithoutAPathIsAUsageErrorAndKeepsTheWorker) {
    EXPECT_EQ(runWorker({"-delete"}).exitCode, 2);
    EXPECT_TRUE(kelvane_test::pathExists(workerPath()));
}

} // namespace worker_test
