// "-uninstalldetect <uninstaller> <second>": libraries left below the program
// folder mean the product stays (the monitor is told); none left means the
// uninstall is finished (the uninstaller runs again silently, the data
// folder's libraries go). Either way the worker's copy deletes itself.
#include <filesystem>

#include "worker_case.h"

namespace worker_test {

namespace {

namespace fs = std::filesystem;

} // namespace

// Exit code 2 for each wrong count, and the worker's copy is not deleted on this error.
TEST_F(WorkerCase, UninstallDetectWithOtherThanTwoArgumentsIsAUsageError) {
    const std::vector<std::string> argumentLists[] = {
        {"-uninstalldetect", "/opt/a/uninstall", "/opt/a/MZTKelvaneWorker", "extra"},
        {"-uninstalldetect", "/opt/a/uninstall"},
        {"-uninstalldetect"},
    };
    for (const auto& args : argumentLists) {
        SCOPED_TRACE(args.size());
        // A new case per list, so `logHas` sees only this run's log and the deleted-or-not check
        // starts from a fresh copy.
        freshCase();
        EXPECT_EQ(runWorker(args).exitCode, 2);
        EXPECT_TRUE(logHas("Kelvane uninstall detect: Parameter error")) << logText();
        EXPECT_TRUE(kelvane_test::pathExists(workerPath()));
    }
}

TEST_F(WorkerCase, UninstallDetectTellsTheMonitorWhileLibrariesRemain) {
    fs::create_directories(programFolder_ + "/MZT");
    // A library inside a subfolder of the program folder still counts as one left behind.
    kelvane_test::writeFile(programFolder_ + "/MZT/MZTQoCAPIATLNQDAdapter.so", "library");
    kelvane_test::writeFile(dataFolder_ + "/copy.so", "library");
    const std::string uninstaller = programFolder_ + "/uninstall";

    EXPECT_EQ(runWorker({"-uninstalldetect", uninstaller, workerPath()}).exitCode, 0);
    EXPECT_TRUE(logHas("Uninstall detect result: TotolSize = 1 MainSize = 0")) << logText();
    // The monitor is told and no uninstall is started, so the data folder's library stays.
    EXPECT_TRUE(logHas("->MonitorStart"));
    EXPECT_FALSE(logHas("->Unstall"));
    EXPECT_TRUE(kelvane_test::pathExists(dataFolder_ + "/copy.so"));
    // Even when the product stays, the worker's copy deletes itself.
    EXPECT_FALSE(kelvane_test::pathExists(workerPath()));
}

TEST_F(WorkerCase, UninstallDetectFinishesAnUninstall) {
    // The uninstaller's path holds a space: it stays one argument.
    const std::string uninstaller = root_ + "/Un install/uninstall";
    fs::create_directories(root_ + "/Un install");
    // The copied program marks its own name and arguments, so the silent rerun shows up as
    // "uninstall /S".
    fs::copy_file(STAND_IN_PROGRAM, uninstaller);
    const std::string outside = root_ + "/outside.so";
    kelvane_test::writeFile(outside, "library");
    // Among these, only the `.so` files directly in the data folder are removed, the hidden one
    // included; the text file and the library in the subfolder stay.
    for (const char* file : {"/copy.so", "/.hidden.so", "/keep.txt", "/sub/below.so"}) {
        fs::create_directories(fs::path(dataFolder_ + file).parent_path());
        kelvane_test::writeFile(dataFolder_ + file, "library");
    }
    // The link itself is removed, while its target outside the data folder stays.
    fs::create_symlink(outside, dataFolder_ + "/link.so");

    EXPECT_EQ(runWorker({"-uninstalldetect", uninstaller, workerPath()}).exitCode, 0) << logText();
    EXPECT_TRUE(logHas("->Unstall")) << logText();
    // The mark may be written after the worker has ended, so it is polled for, and exactly one
    // rerun is expected.
    EXPECT_TRUE(waitUntil([&] { return countMarks("uninstall /S") == 1; }, 5s));
    for (const char* gone : {"/copy.so", "/.hidden.so", "/link.so"})
        EXPECT_FALSE(kelvane_test::pathExists(dataFolder_ + gone)) << gone;
    for (const char* kept : {"/keep.txt", "/sub/below.so"})
        EXPECT_TRUE(kelvane_test::pathExists(dataFolder_ + kept)) << kept;
    EXPECT_TRUE(kelvane_test::pathExists(outside));
    EXPECT_FALSE(kelvane_test::pathExists(workerPath()));
}

} // namespace worker_test
