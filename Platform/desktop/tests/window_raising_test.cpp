// Window raising against a real X server: Xvfb with openbox as the window
// manager, and Xvfb alone for desktops without one. Windows are opened by
// helper processes: children of this test stand for the service's dialog
// programs, detached ones for other programs (the browser).
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "desktop_test_support.h"
#include "platform/window_raising.h"

namespace {

using namespace std::chrono_literals;
using desktop_test::countOf;
using desktop_test::Display;
using desktop_test::logText;
using desktop_test::TestWindows;
using desktop_test::waitUntil;
using desktop_test::Window;
using qo::platform::startWindowRaising;
using qo::platform::stopWindowRaising;

// A new window is raised within about 300 ms; this leaves room for a busy
// machine.
constexpr auto kRaiseLimit = 2000ms;
// Long enough for the watcher to have looked at least twice more.
constexpr auto kSeveralRounds = 750ms;

// Stops raising at the end of a test even when an assertion left early.
struct RaisingGuard {
    ~RaisingGuard() { stopWindowRaising(); }
};

// Log text written since the test began.
class LogMark {
public:
    LogMark() : start_(logText().size()) {}
    std::string since() const {
        std::string all = logText();
        return start_ < all.size() ? all.substr(start_) : std::string();
    }
    int count(const std::string& needle) const { return countOf(since(), needle); }

private:
    std::size_t start_;
};

class XTest : public ::testing::Test {
protected:
    static std::unique_ptr<TestWindows> open(TestWindows::Options options) {
        std::string error;
        std::unique_ptr<TestWindows> windows = TestWindows::open(options, error);
        // A helper started while the window manager is still settling in can
        // miss its map notification; one more try tells a slow start from a
        // real failure.
        if (!windows)
            windows = TestWindows::open(options, error);
        EXPECT_TRUE(windows != nullptr) << options.title << ": " << error;
        return windows;
    }

    // Takes a picture of the screen when KELVANE_DESKTOP_SCREENSHOT names a
    // file, to look at what a test left on the desktop.
    static void screenshot(const std::string& display) {
        const char* file = std::getenv("KELVANE_DESKTOP_SCREENSHOT");
        if (file == nullptr || file[0] == '\0')
            return;
        pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/bin/import", "import", "-display", display.c_str(), "-window", "root", file,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid > 0)
            waitpid(pid, &status, 0);
    }
};

// ---- With a window manager ---------------------------------------------------

class WindowRaisingTest : public XTest {
protected:
    static void SetUpTestSuite() {
        server_ = new desktop_test::XServer();
        startError_ = server_->start({});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(startError_, "") << "cannot run the X server for the test"; }

    Display* probe() const { return server_->probe(); }
    bool managed(Window window) const {
        return desktop_test::indexOf(desktop_test::rootWindowList(probe(), "_NET_CLIENT_LIST"),
                                     window) >= 0;
    }
    int stackIndex(Window window) const {
        return desktop_test::indexOf(
            desktop_test::rootWindowList(probe(), "_NET_CLIENT_LIST_STACKING"), window);
    }
    bool above(Window window) const { return desktop_test::hasAboveState(probe(), window); }
    // Helpers report their windows once mapped; the manager lists them a
    // moment later, and only then may raising find them.
    void waitManaged(const TestWindows& windows) const {
        for (Window window : windows.windows())
            ASSERT_TRUE(waitUntil([&] { return managed(window); }, 5s)) << window;
    }

    static desktop_test::XServer* server_;
    static std::string startError_;
};

desktop_test::XServer* WindowRaisingTest::server_ = nullptr;
std::string WindowRaisingTest::startError_;

TEST_F(WindowRaisingTest, OwnNewWindowStaysAboveOlderWindowsWhileOthersAreLeftAlone) {
    auto browser = open({.title = "Older own window", .color = "888a85", .x = 0, .y = 0});
    ASSERT_TRUE(browser);
    waitManaged(*browser);
    LogMark log;

    RaisingGuard guard;
    startWindowRaising(getpid(), false);
    auto dialog = open({.title = "Signing dialog", .color = "cc0000", .x = 160, .y = 110});
    auto ime = open({.title = "Default IME", .color = "73d216", .x = 120, .y = 60});
    auto foreign =
        open({.title = "Foreign dialog", .color = "f57900", .x = 500, .y = 400, .detached = true});
    ASSERT_TRUE(dialog && ime && foreign);

    ASSERT_TRUE(waitUntil([&] { return above(dialog->window()); }, kRaiseLimit))
        << "the new window of this process was not made topmost\n"
        << log.since();

    // The user clicks the older window: it comes up over the unraised ones
    // but stays below the dialog, which keeps its topmost state.
    desktop_test::activate(probe(), browser->window());
    ASSERT_TRUE(
        waitUntil([&] { return stackIndex(browser->window()) > stackIndex(ime->window()); }, 2s));
    EXPECT_GT(stackIndex(dialog->window()), stackIndex(browser->window()));
    screenshot(server_->name());

    // Reopened within the same call by a new program, which X usually gives
    // the closed window's handle: still a new window, raised again.
    dialog->close();
    ASSERT_TRUE(waitUntil([&] { return !managed(dialog->window()); }, 2s));
    auto reopened = open({.title = "Signing dialog", .color = "cc0000", .x = 220, .y = 170});
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(waitUntil([&] { return above(reopened->window()); }, kRaiseLimit)) << log.since();
    std::this_thread::sleep_for(kSeveralRounds);
    stopWindowRaising();

    const std::string text = log.since();
    EXPECT_EQ(countOf(text, "Set UI top: Signing dialog"), 2) << text;
    EXPECT_EQ(countOf(text, "Set UI top: Complete"), 2) << text;
    EXPECT_EQ(countOf(text, "Default IME"), 0) << text;
    EXPECT_EQ(countOf(text, "Foreign dialog"), 0) << text;
    EXPECT_EQ(countOf(text, "Older own window"), 0) << text;
    EXPECT_FALSE(above(ime->window()));
    EXPECT_FALSE(above(foreign->window()));
    EXPECT_FALSE(above(browser->window()));
}

TEST_F(WindowRaisingTest, AllProcessesRaisesNewWindowsOfOtherProgramsOnly) {
    auto older = open({.title = "Older foreign window", .x = 0, .y = 0, .detached = true});
    ASSERT_TRUE(older);
    waitManaged(*older);
    LogMark log;

    RaisingGuard guard;
    startWindowRaising(getpid(), true);
    auto foreign =
        open({.title = "Foreign dialog", .color = "f57900", .x = 300, .y = 200, .detached = true});
    auto foreignIme =
        open({.title = "Default IME", .color = "73d216", .x = 600, .y = 60, .detached = true});
    ASSERT_TRUE(foreign && foreignIme);
    ASSERT_TRUE(waitUntil([&] { return above(foreign->window()); }, kRaiseLimit))
        << "another program's new window was not raised with allProcesses\n"
        << log.since();
    std::this_thread::sleep_for(kSeveralRounds);
    stopWindowRaising();

    // Stopped: a window opened now is no business of the finished call.
    auto late = open({.title = "Late window", .x = 100, .y = 500});
    ASSERT_TRUE(late);
    waitManaged(*late);
    std::this_thread::sleep_for(kSeveralRounds);

    const std::string text = log.since();
    EXPECT_EQ(countOf(text, "Set UI top: Foreign dialog"), 1) << text;
    EXPECT_EQ(countOf(text, "Set UI top: "), 2) << text; // the title and "Complete"
    EXPECT_FALSE(above(older->window()));
    EXPECT_FALSE(above(foreignIme->window()));
    EXPECT_FALSE(above(late->window()));
}

// ---- Without a window manager ---------------------------------------------------

// No _NET_CLIENT_LIST and no X-Resource extension: the windows below the
// root and _NET_WM_PID are all there is to go by.
class WindowRaisingWithoutManagerTest : public XTest {
protected:
    static void SetUpTestSuite() {
        server_ = new desktop_test::XServer();
        startError_ = server_->start({.windowManager = false, .resourceExtension = false});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(startError_, "") << "cannot run the X server for the test"; }

    static desktop_test::XServer* server_;
    static std::string startError_;
};

desktop_test::XServer* WindowRaisingWithoutManagerTest::server_ = nullptr;
std::string WindowRaisingWithoutManagerTest::startError_;

TEST_F(WindowRaisingWithoutManagerTest, NewWindowFoundBelowRootIsRaisedByItsPidProperty) {
    Display* probe = server_->probe();
    auto older = open({.title = "Older own window", .x = 0, .y = 0});
    ASSERT_TRUE(older);
    LogMark log;

    RaisingGuard guard;
    startWindowRaising(getpid(), false);
    // Opened under the older window, titled through WM_NAME only.
    auto dialog = open({.title = "Signing dialog", .legacyTitleOnly = true, .lower = true});
    // Without X-Resource a window without _NET_WM_PID has no known owner.
    auto anonymous = open({.title = "Anonymous dialog", .setPid = false, .x = 400, .y = 300});
    ASSERT_TRUE(dialog && anonymous);

    auto order = [&] { return desktop_test::rootChildren(probe); };
    ASSERT_TRUE(waitUntil(
        [&] {
            return desktop_test::indexOf(order(), dialog->window()) >
                   desktop_test::indexOf(order(), older->window());
        },
        kRaiseLimit))
        << log.since();
    std::this_thread::sleep_for(kSeveralRounds);
    stopWindowRaising();

    const std::string text = log.since();
    EXPECT_EQ(countOf(text, "Set UI top: Signing dialog"), 1) << text;
    EXPECT_EQ(countOf(text, "Anonymous dialog"), 0) << text;
    EXPECT_EQ(countOf(text, "Older own window"), 0) << text;
}

TEST_F(WindowRaisingWithoutManagerTest, ListGrowsPastCapacityOnceAndKeepsItsSize) {
    // More windows than the first list holds, all existing before the call:
    // recorded, never raised.
    auto crowd = open({.title = "Crowd", .count = 300, .x = 10, .y = 10});
    ASSERT_TRUE(crowd);
    LogMark log;

    {
        RaisingGuard guard;
        startWindowRaising(getpid(), false);
        std::this_thread::sleep_for(kSeveralRounds);
    }
    {
        RaisingGuard guard;
        startWindowRaising(getpid(), false);
        std::this_thread::sleep_for(kSeveralRounds);
    }

    const std::string text = log.since();
    EXPECT_EQ(countOf(text, "Resize WNDListSize to 512"), 1) << text;
    EXPECT_EQ(countOf(text, "Resize WNDListSize to "), 1) << text;
    EXPECT_EQ(countOf(text, "Set UI top: "), 0) << text;
    for (Window window : crowd->windows())
        ASSERT_FALSE(desktop_test::hasAboveState(server_->probe(), window)) << window;
}

// ---- Without a display ---------------------------------------------------------

TEST(WindowRaisingNoDisplayTest, LogsThatRaisingIsUnavailableAndDoesNothing) {
    const char* current = std::getenv("DISPLAY");
    const std::string saved = current != nullptr ? current : "";
    int unused = 190;
    struct stat info;
    while (stat(("/tmp/.X11-unix/X" + std::to_string(unused)).c_str(), &info) == 0)
        ++unused;
    // No DISPLAY at all, and one naming a server that is not there.
    const char* displays[] = {nullptr, ""};
    std::string absent = ":" + std::to_string(unused);
    displays[1] = absent.c_str();

    for (const char* display : displays) {
        SCOPED_TRACE(display != nullptr ? display : "(unset)");
        if (display == nullptr)
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display, 1);
        LogMark log;
        startWindowRaising(getpid(), true);
        stopWindowRaising();
        stopWindowRaising(); // a second stop finds nothing to do
        EXPECT_EQ(log.count("Window raising: X11 display not available"), 1) << log.since();
    }
    if (current != nullptr)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

} // namespace

namespace {

TEST(WindowRaisingServerLossTest, ServerGoingAwayDuringACallEndsTheWatcherNotTheProcess) {
    desktop_test::XServer server;
    ASSERT_EQ(server.start({.windowManager = false}), "");
    LogMark log;
    startWindowRaising(getpid(), true);
    std::this_thread::sleep_for(400ms);
    // Xlib's own handling would end the whole service here.
    server.stop();
    EXPECT_TRUE(waitUntil(
        [&] { return log.count("Window raising: X11 display connection lost") == 1; }, 2s))
        << log.since();
    stopWindowRaising();
}

} // namespace
