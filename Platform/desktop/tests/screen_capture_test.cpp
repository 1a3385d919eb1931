// Screen capture and the Print key against a private Xvfb (no window
// manager): what is on the screen is what lands in the file, files are only
// ever created new, and the key watcher hears Print and nothing else.
// GoogleTest before Xlib: Xlib's macros (None, Bool) break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <png.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "desktop_test_support.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/screen_capture.h"

// posix_spawn in runProgram passes this environment on, so xdotool talks to the private server
// named in DISPLAY.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using desktop_test::waitUntil;
using kelvane_test::makeTempFolder;
using kelvane_test::pathExists;
using kelvane_test::readFile;
using kelvane_test::ScopedEnv;
using kelvane_test::writeFile;
using qo::platform::captureScreenToFolder;
using qo::platform::PrintKeyWatcher;
using qo::platform::screenCaptureAvailable;
using qo::platform::screenCaptureFileName;

// Must match the "1024x768x24" screen that XServer::start gives Xvfb.
constexpr int kScreenWidth = 1024; // as desktop_test::XServer starts Xvfb
constexpr int kScreenHeight = 768;

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Rows are stored top to bottom, 3 bytes per pixel, with no padding.
struct PngImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    Rgb at(int x, int y) const {
        // For example, on a 1024-wide image, (100, 50) starts at byte (50·1024 + 100)·3 = 153900.
        const unsigned char* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

// Read back through libpng: what any viewer will see.
bool readPng(const std::string& path, PngImage& out) {
    png_image image{};
    // libpng's simplified API requires a zeroed struct with its version set.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    // The format is set after the header is read, so libpng converts whatever the file holds to
    // 8-bit RGB; PNG_IMAGE_SIZE below depends on it.
    image.format = PNG_FORMAT_RGB;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows are packed back to back.
    return png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // readdir also lists "." and "..", which are skipped.
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Runs a program to its end; its exit status, -1 when it could not run.
int runProgram(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // With no file actions, the program shares this process's standard input and output.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    // A program killed by a signal also counts as not run (-1).
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The capture names of this second and the next few, for planting things
// at the name a capture started now will choose.
std::vector<std::string> upcomingStems(const std::string& folder) {
    std::vector<std::string> stems;
    const std::time_t now = std::time(nullptr);
    // Four seconds are covered, so names still match a capture that starts a little later than the
    // planting.
    for (int ahead = 0; ahead < 4; ++ahead) {
        const std::time_t when = now + ahead;
        std::tm local{};
        localtime_r(&when, &local);
        std::string name = screenCaptureFileName(&local);
        // Strips the 4-character ".png" so the test can add " (2).png" and the like.
        stems.push_back(folder + "/" + name.substr(0, name.size() - 4));
    }
    return stems;
}

class ScreenCaptureTest : public ::testing::Test {
protected:
    // One server serves the whole suite. Its error is kept, and each test checks it in SetUp, so
    // every test reports the message.
    static void SetUpTestSuite() {
        server_ = new desktop_test::XServer();
        // With no window manager, the mark window is mapped exactly where asked and without
        // decoration.
        serverError_ = server_->start({.windowManager = false, .resourceExtension = true});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(serverError_, "") << "Xvfb: " << serverError_; }

    // Paints the root window in `background` with a rectangle of `mark`.
    static void paintScreen(unsigned long background, unsigned long mark, int x, int y) {
        Display* display = server_->probe();
        Window root = DefaultRootWindow(display);
        XSetWindowBackground(display, root, background);
        XClearWindow(display, root);
        // Created on the first call only; later calls move and recolour the same 20×10 window,
        // which has no border.
        if (markWindow_ == 0)
            markWindow_ = XCreateSimpleWindow(display, root, x, y, 20, 10, 0, 0, mark);
        XSetWindowBackground(display, markWindow_, mark);
        XMoveWindow(display, markWindow_, x, y);
        XMapRaised(display, markWindow_);
        XClearWindow(display, markWindow_);
        // XSync waits until the server has handled the painting, so a capture made on another
        // connection sees it.
        XSync(display, False);
    }

    static desktop_test::XServer* server_;
    static std::string serverError_;
    static Window markWindow_;
};

desktop_test::XServer* ScreenCaptureTest::server_ = nullptr;
std::string ScreenCaptureTest::serverError_;
Window ScreenCaptureTest::markWindow_ = 0;

TEST(ScreenCaptureName, FollowsThePatternAndSaysWhenTheTimeIsUnknown) {
    struct Case {
        std::tm when;
        const char* name;
    };
    // Value-initialised, so the tm fields not set here are zero.
    std::vector<Case> cases(2);
    // tm_year counts from 1900 and tm_mon from 0, so 124, 2, 5 gives 2024-03-05.
    cases[0].when.tm_year = 124, cases[0].when.tm_mon = 2, cases[0].when.tm_mday = 5;
    cases[0].when.tm_hour = 9, cases[0].when.tm_min = 7, cases[0].when.tm_sec = 2;
    cases[0].name = "MZTKelvane  2024-03-05 09-07-02.png";
    cases[1].when.tm_year = 99, cases[1].when.tm_mon = 11, cases[1].when.tm_mday = 31;
    cases[1].when.tm_hour = 23, cases[1].when.tm_min = 59, cases[1].when.tm_sec = 59;
    cases[1].name = "MZTKelvane  1999-12-31 23-59-59.png";
    for (const Case& c : cases)
        EXPECT_EQ(screenCaptureFileName(&c.when), c.name);
    EXPECT_EQ(screenCaptureFileName(nullptr), "MZTKelvane  Unknow time.png");
}

TEST(ScreenCaptureDisplay, OnlyAnXDisplayOffersCapture) {
    ScopedEnv noDisplay("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_FALSE(screenCaptureAvailable());
    const std::string folder = makeTempFolder("no-display");
    std::string error;
    EXPECT_EQ(captureScreenToFolder(folder, &error), "");
    EXPECT_NE(error, "");
    EXPECT_TRUE(namesIn(folder).empty());
    PrintKeyWatcher watcher;
    EXPECT_FALSE(watcher.start([] {}));
}

TEST_F(ScreenCaptureTest, TheFileHoldsTheWholeScreenAsShown) {
    EXPECT_TRUE(screenCaptureAvailable());
    // At depth 24, 0xc83214 reads back as {0xc8, 0x32, 0x14}. The mark at (100, 50) covers x
    // 100–119 and y 50–59, so (119, 59) is the mark and (120, 60) is background.
    paintScreen(0xc83214, 0x12ab34, 100, 50);
    const std::string folder = makeTempFolder("capture");
    std::string error;
    const std::string path = captureScreenToFolder(folder, &error);
    ASSERT_NE(path, "") << error;

    const std::string name = path.substr(folder.size() + 1);
    EXPECT_EQ(path.substr(0, folder.size() + 1), folder + "/");
    EXPECT_TRUE(
        std::regex_match(name, std::regex(R"(MZTKelvane  \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png)")))
        << name;
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Only the permission bits are compared, so the file type bits do not matter.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    PngImage image;
    ASSERT_TRUE(readPng(path, image));
    EXPECT_EQ(image.width, kScreenWidth);
    EXPECT_EQ(image.height, kScreenHeight);
    EXPECT_EQ(image.at(0, 0), (Rgb{0xc8, 0x32, 0x14}));
    EXPECT_EQ(image.at(kScreenWidth - 1, kScreenHeight - 1), (Rgb{0xc8, 0x32, 0x14}));
    EXPECT_EQ(image.at(100, 50), (Rgb{0x12, 0xab, 0x34}));
    EXPECT_EQ(image.at(119, 59), (Rgb{0x12, 0xab, 0x34}));
    EXPECT_EQ(image.at(120, 60), (Rgb{0xc8, 0x32, 0x14}));

    // The screen changed: so does the next capture, which gets a new name.
    paintScreen(0x0000ff, 0xffffff, 300, 200);
    const std::string second = captureScreenToFolder(folder, &error);
    ASSERT_NE(second, "") << error;
    // This holds whether the second capture falls in a new second or shares the first one's
    // second.
    EXPECT_NE(second, path);
    ASSERT_TRUE(readPng(second, image));
    EXPECT_EQ(image.at(0, 0), (Rgb{0, 0, 0xff}));
    // (305, 205) lies inside the mark at 300–319, 200–209.
    EXPECT_EQ(image.at(305, 205), (Rgb{0xff, 0xff, 0xff}));
}

TEST_F(ScreenCaptureTest, ExistingFilesAndPlantedLinksAreNeverWrittenThrough) {
    const std::string folder = makeTempFolder("taken");
    const std::string victim = makeTempFolder("victim") + "/victim";
    writeFile(victim, "victim");
    const std::string missing = folder + "/../created-through-link";
    const std::vector<std::string> stems = upcomingStems(folder);
    // For each possible name, the plain file exists, " (2)" links to an existing file elsewhere,
    // and " (3)" dangles into the folder's parent; so the capture must end at " (4)".
    for (const std::string& stem : stems) {
        writeFile(stem + ".png", "keep");
        ASSERT_EQ(symlink(victim.c_str(), (stem + " (2).png").c_str()), 0);
        ASSERT_EQ(symlink(missing.c_str(), (stem + " (3).png").c_str()), 0);
    }

    std::string error;
    const std::string path = captureScreenToFolder(folder, &error);
    ASSERT_NE(path, "") << error;
    // The last 8 characters are " (4).png".
    EXPECT_EQ(path.substr(path.size() - 8), " (4).png") << path;
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    for (const std::string& stem : stems)
        EXPECT_EQ(readFile(stem + ".png"), "keep");
    EXPECT_EQ(readFile(victim), "victim");
    // The dangling link was not followed to create its target.
    EXPECT_FALSE(pathExists(missing));
}

TEST_F(ScreenCaptureTest, AFailedCaptureLeavesNoFile) {
    std::string error;
    // No such folder, and a file where the folder should be.
    const std::string parent = makeTempFolder("failures");
    writeFile(parent + "/plain-file", "x");
    // Neither path is a folder that can be written, so each call must give an empty path and an
    // error.
    for (const std::string& folder : {parent + "/absent", parent + "/plain-file"}) {
        error.clear();
        EXPECT_EQ(captureScreenToFolder(folder, &error), "") << folder;
        EXPECT_NE(error, "");
    }

    // A folder the user may not write (root may write anywhere).
    if (geteuid() != 0) {
        const std::string readOnly = makeTempFolder("read-only");
        // 0500 leaves read and search but no write.
        ASSERT_EQ(chmod(readOnly.c_str(), 0500), 0);
        EXPECT_EQ(captureScreenToFolder(readOnly, &error), "");
        EXPECT_TRUE(namesIn(readOnly).empty());
        ASSERT_EQ(chmod(readOnly.c_str(), 0700), 0);
    }

    // The file is created, then writing it fails half way (file size limit):
    // the partial file is removed.
    const std::string full = makeTempFolder("full");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ would end the test program by default. Ignored, an over-limit write fails with EFBIG
    // instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so setting it back to `old` is still allowed.
    small.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    error.clear();
    const std::string path = captureScreenToFolder(full, &error);
    // The old limit and handler come back before any check on the result.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(path, "");
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_TRUE(namesIn(full).empty());
}

TEST_F(ScreenCaptureTest, ThePrintKeyIsHeardOncePerPressAndNoOtherKeyIsSeen) {
    // Atomic, because the test reads it while the watcher's callback may be adding to it.
    std::atomic<int> presses{0};
    PrintKeyWatcher watcher;
    ASSERT_TRUE(watcher.start([&presses] { ++presses; }));
    EXPECT_TRUE(watcher.running());
    // Another client cannot take the key while it is held.
    PrintKeyWatcher rival;
    EXPECT_FALSE(rival.start([] {}));
    EXPECT_FALSE(rival.running());

    ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "Print"}), 0);
    EXPECT_TRUE(waitUntil([&] { return presses.load() == 1; }, 3000ms));
    // These keys must not count; the exact check against 2 below proves it.
    ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "a", "b", "Return"}), 0);
    // Held long enough for the server's auto-repeat: still one press.
    ASSERT_EQ(
        runProgram({"/usr/bin/xdotool", "keydown", "Print", "sleep", "0.8", "keyup", "Print"}), 0);
    EXPECT_TRUE(waitUntil([&] { return presses.load() == 2; }, 3000ms));
    // The extra wait lets any late repeat arrive before the exact count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses.load(), 2);

    const auto before = std::chrono::steady_clock::now();
    watcher.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_FALSE(watcher.running());

    // The key was given back: another watcher may have it now.
    ASSERT_EQ(runProgram({"/usr/bin/xdotool", "key", "Print"}), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(presses.load(), 2);
    // The rival's first start failed; now the key is free, so it succeeds.
    EXPECT_TRUE(rival.start([] {}));
}

} // namespace
