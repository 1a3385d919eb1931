// The switches that start, stop and reset the monitor and the gateway, and
// the watchdog, judged by stand-ins that record what reached them.
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "kelvane/kelvane_message.h"
#include "kelvane/tools.h"
#include "platform/message_channel.h"
#include "private_process_table.h"
#include "worker_case.h"

namespace worker_test {

namespace {

#define REQUIRE_PRIVATE_PROCESS_TABLE()                                                            \
    if (!privateProcessTable())                                                                    \
    GTEST_SKIP() << "no private process table here: the worker would reach the user's own "        \
                    "programs"

bool channelOpen(const char* channel) {
    return kelvane_test::pathExists(qo::platform::messageChannelPath(channel));
}

struct ResetLine {
    std::string worker;
    bool complete;
};

// The stop-all and reset-complete lines of the log, in order, with the
// worker that wrote each.
std::vector<ResetLine> resetLines(const std::string& log) {
    static const std::regex line(
        R"(\[(KelvaneWorker-[0-9A-Z]+_SID)\]\[Normal\] (Stop area|Reset complete))");
    std::vector<ResetLine> found;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        found.push_back({(*it)[1].str(), (*it)[2].str() == "Reset complete"});
    return found;
}

} // namespace

TEST_F(WorkerCase, SwitchesReachARunningMonitorOrStartOne) {
    REQUIRE_PRIVATE_PROCESS_TABLE();
    const struct {
        const char* name;
        bool monitorRuns;
        std::vector<std::string> args;
        int exitCode;
        const char* mark; // what the monitor must have been told
        int monitorsUp;   // monitors that ran in all
    } cases[] = {
        {"start without a monitor starts one, in any case", false, {"-START"}, 0, nullptr, 1},
        {"start tells a running monitor and starts none", true, {"-start"}, 0, "start", 1},
        {"stop tells a running monitor", true, {"-stop"}, 0, "stop", 1},
        {"stop without a monitor is undeliverable", false, {"-stop"}, 1, nullptr, 0},
        {"restart tells a running monitor", true, {"-restart"}, 0, "restart", 1},
        {"restart without a monitor starts one", false, {"-restart"}, 0, nullptr, 1},
        {"monitorstart only takes the command lock", false, {"-monitorstart"}, 0, nullptr, 0},
        {"an exact switch with more after it is unknown", false, {"-start", "now"}, 2, nullptr, 0},
        {"an unknown switch", false, {"-begin"}, 2, nullptr, 0},
        {"no switch", false, {}, 2, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        if (c.monitorRuns)
            startMonitor();
        EXPECT_EQ(runWorker(c.args).exitCode, c.exitCode);
        if (c.mark != nullptr) {
            EXPECT_TRUE(waitUntil([&] { return countMarks(c.mark) > 0; }, 3s));
        }
        // A monitor the worker starts marks itself within moments.
        waitUntil([&] { return countMarks("monitor up") >= c.monitorsUp; }, 3s);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(countMarks("monitor up"), c.monitorsUp);
        EXPECT_EQ(countMarks("monitor second"), 0);
    }
}

TEST_F(WorkerCase, AllstopEndsTheWatchdogTheMonitorAndTheGateway) {
    REQUIRE_PRIVATE_PROCESS_TABLE();
    const pid_t monitor = startMonitor();
    const pid_t gateway = startGateway();
    const pid_t watchdog = spawnWorker({"-watchdog"});
    ASSERT_TRUE(waitUntil([] { return channelOpen(kKelvaneWatchdogChannel); }, 5s));

    EXPECT_EQ(runWorker({"-allstop"}).exitCode, 0);
    // The watchdog ends on its suicide instruction; the others are ended.
    EXPECT_EQ(waitExit(watchdog, 2s), 0);
    EXPECT_NE(waitExit(monitor, 2s), -1);
    EXPECT_NE(waitExit(gateway, 2s), -1);
    EXPECT_FALSE(isProcessRunning("MZTKelvaneMonitor.exe"));
    EXPECT_FALSE(isProcessRunning("MZTKelvane.exe"));
    EXPECT_TRUE(logHas("Stop area"));
    // The watchdog was gone before the monitor: it never saw it end.
    EXPECT_FALSE(logHas("Monitor is NOT alive"));
}

TEST_F(WorkerCase, TwoResetsAtOnceRunOneAfterTheOther) {
    REQUIRE_PRIVATE_PROCESS_TABLE();
    startMonitor();
    const pid_t first = spawnWorker({"-reset"});
    const pid_t second = spawnWorker({"-reset"});
    EXPECT_EQ(waitExit(first, 20s), 0);
    EXPECT_EQ(waitExit(second, 20s), 0);

    const std::vector<ResetLine> lines = resetLines(logText());
    ASSERT_GE(lines.size(), 4u) << logText();
    // Each reset's stop and completion follow each other with no other
    // worker's step between them.
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
        EXPECT_FALSE(lines[i].complete) << i;
        EXPECT_TRUE(lines[i + 1].complete) << i;
        EXPECT_EQ(lines[i].worker, lines[i + 1].worker) << i;
    }
    EXPECT_NE(lines[0].worker, lines[2].worker);
    // Each reset ended the monitor before and started one after it.
    EXPECT_TRUE(waitUntil([&] { return countMarks("monitor up") >= 3; }, 5s));
    EXPECT_TRUE(waitUntil([] { return isProcessRunning("MZTKelvaneMonitor.exe"); }, 5s));
}

TEST_F(WorkerCase, ACommandLockHeldPastItsTimeOutEndsTheCommandAsBusy) {
    UserMutexHandle* held = tryUserMutex("KelvaneWorker", 0);
    ASSERT_NE(held, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runWorker({"-start"}).exitCode, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 7s);
    releaseUserMutex(held);
    EXPECT_TRUE(logHas("Get mutex lock time out"));
    EXPECT_EQ(countMarks("monitor up"), 0);
}

TEST_F(WorkerCase, AWatchdogResetsWithinAboutASecondOfTheMonitorsEnd) {
    REQUIRE_PRIVATE_PROCESS_TABLE();
    const pid_t monitor = startMonitor();
    const pid_t watchdog = spawnWorker({"-watchdog"});
    ASSERT_TRUE(waitUntil([] { return channelOpen(kKelvaneWatchdogChannel); }, 5s));
    // One watchdog per user.
    EXPECT_EQ(runWorker({"-watchdog"}).exitCode, 3);
    EXPECT_TRUE(logHas("getMutexLock: Fail"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(logHas("Monitor is NOT alive"));

    kill(monitor, SIGKILL);
    ASSERT_NE(waitExit(monitor, 2s), -1);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return logHas("Command: -reset"); }, 5s)) << logText();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2000ms);
    EXPECT_EQ(waitExit(watchdog, 3s), 0);
    EXPECT_TRUE(logHas("Monitor is NOT alive"));
    EXPECT_TRUE(logHas("Reset!"));
    // The reset brings a new monitor and a new watchdog.
    EXPECT_TRUE(waitUntil([&] { return countMarks("monitor up") == 2; }, 5s));
    EXPECT_TRUE(waitUntil([] { return channelOpen(kKelvaneWatchdogChannel); }, 5s));
}

// A reset starts the new monitor and its watchdog together: the watchdog
// must not take a monitor that has not yet taken its lock for a dead one.
TEST_F(WorkerCase, AWatchdogWaitsForAMonitorStillStarting) {
    REQUIRE_PRIVATE_PROCESS_TABLE();
    const pid_t watchdog = spawnWorker({"-watchdog"});
    ASSERT_TRUE(waitUntil([] { return channelOpen(kKelvaneWatchdogChannel); }, 5s));
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(logHas("Monitor is NOT alive")) << "reset before the monitor could start";

    const pid_t monitor = startMonitor();
    std::this_thread::sleep_for(1500ms);
    kill(monitor, SIGKILL);
    ASSERT_NE(waitExit(monitor, 2s), -1);
    ASSERT_TRUE(waitUntil([&] { return logHas("Command: -reset"); }, 5s)) << logText();
    EXPECT_EQ(waitExit(watchdog, 3s), 0);
}

} // namespace worker_test
