// Debug mode: the log settings file, the log folder on the desktop, the
// monitor's own log and the pulse that tells the gateway.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "debug_mode.h"
#include "kelvane/log.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/folders.h"
#include "platform/named_event.h"

namespace kelvane_monitor {
namespace {

using kelvane_test::pathExists;
using kelvane_test::readAllFiles;
using kelvane_test::readFile;

// Runs `action` while another opener of the debug event waits for a pulse.
bool pulsedDuring(const std::function<void()>& action) {
    auto waiter = qo::platform::NamedEvent::open("MZTKelvane_DEBUG_MODE");
    if (!waiter)
        return false;
    std::atomic<bool> pulsed{false};
    std::thread watch([&] { pulsed.store(waiter->wait(5000)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    action();
    watch.join();
    return pulsed.load();
}

TEST(DebugMode, IniTextNamesTheDesktopLog) {
    EXPECT_EQ(debugIniText("/home/u/Desktop"),
              "[MZTKelvane]\nLog File=/home/u/Desktop/KelvaneLog/MZTKelvane.txt\nLog Level=5");
}

TEST(DebugMode, SwitchingWritesAndRemovesTheFileAndPulses) {
    auto event = qo::platform::NamedEvent::create("MZTKelvane_DEBUG_MODE");
    ASSERT_TRUE(event);
    setDebugContext("KelvaneMonitor-TEST", event.get());
    const std::string path = debugIniPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path, qo::platform::userTempFolder() + "/MZTKelvane.ini");
    EXPECT_FALSE(debugModeOn());

    // A link planted at the file's place is replaced, never written through.
    const std::string victim = kelvane_test::makeTempFolder("debug-victim") + "/victim";
    kelvane_test::writeFile(victim, "keep", 0644);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

    EXPECT_TRUE(pulsedDuring(turnDebugModeOn));
    EXPECT_TRUE(debugModeOn());
    EXPECT_EQ(readFile(victim), "keep");
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string desktop = qo::platform::desktopFolder();
    EXPECT_EQ(readFile(path), debugIniText(desktop));
    EXPECT_TRUE(isLogEnabled());
    EXPECT_NE(
        readAllFiles(desktop + "/KelvaneLog").find("[KelvaneMonitor-TEST][Normal] Try to create: "),
        std::string::npos);

    EXPECT_TRUE(pulsedDuring(turnDebugModeOff));
    EXPECT_FALSE(debugModeOn());
    EXPECT_FALSE(pathExists(path));
    EXPECT_FALSE(isLogEnabled());
    EXPECT_NE(readAllFiles(desktop + "/KelvaneLog").find("Log state: Disable"), std::string::npos);
    setDebugContext("", nullptr);
}

} // namespace
} // namespace kelvane_monitor
