/*
 * Exercises NamedEvent, an event tied to a file in the runtime folder. Create makes the file, open
 * attaches to an existing one, pulse wakes whoever is waiting at that moment, and wait blocks
 * until a pulse arrives or its timeout ends. Each test uses a name built from the process id and a
 * counter, so separate runs and separate calls get separate events. Waiter runs wait() on its own
 * opened object in a thread and raises a flag just before the call. waitUntilReady holds the main
 * thread until both waiters are blocked, and only then does the test pulse or recreate the event.
 */
#include "platform/named_event.h"

#include "file_mode.h"
#include "platform/folders.h"
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace qo::platform;
using Clock = std::chrono::steady_clock;

namespace {

// The pid keeps concurrent test processes apart and the counter keeps calls within one process
// apart; for example, label "pulse" on the second call in pid 4242 ends in "pulse_4242_2".
std::string uniqueName(const char* label) {
    static int counter = 0;
    return std::string("MZTKelvane_TEST_") + label + "_" + std::to_string(getpid()) + "_" +
           std::to_string(++counter);
}

// Measures whole milliseconds on the monotonic clock, so timing checks are not thrown off by
// wall-clock changes.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs wait() on its own object in a thread; reports when it is about to wait.
struct Waiter {
    explicit Waiter(std::unique_ptr<NamedEvent> e, int timeoutMs) : event(std::move(e)) {
        // The thread captures this; the std::atomic members make Waiter neither copyable nor
        // movable, so the captured pointer stays valid for the thread's whole life.
        thread = std::thread([this, timeoutMs] {
            ready = true;
            woke = event->wait(timeoutMs);
            done = true;
        });
    }
    // Joins only if the test has not already done so. A failed ASSERT that leaves early then still
    // waits for the thread, up to its timeout, instead of destroying a joinable std::thread.
    ~Waiter() {
        if (thread.joinable())
            thread.join();
    }
    std::unique_ptr<NamedEvent> event;
    std::atomic<bool> ready{false};
    std::atomic<bool> woke{false};
    std::atomic<bool> done{false};
    // The thread is assigned in the constructor body, after every member above is initialised, so
    // it never reads an unset field.
    std::thread thread;
};

void waitUntilReady(const Waiter& a, const Waiter& b) {
    // Polls every millisecond with no limit, so a thread that never starts would hang here.
    while (!a.ready || !b.ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // ready is set just before wait(); leave time to reach poll().
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace

// error is ENOENT while the file is absent. After create, the file is <runtime
// folder>/<name>.event with owner-only mode 0600, and a successful open resets error to 0.
TEST(NamedEvent, OpenFailsWithEnoentUntilSomeoneCreatesIt) {
    const std::string name = uniqueName("absent");
    int error = 0;
    EXPECT_EQ(NamedEvent::open(name, &error), nullptr);
    EXPECT_EQ(error, ENOENT);

    auto created = NamedEvent::create(name, &error);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->path(), runtimeFolder() + "/" + name + ".event");
    EXPECT_EQ(platform_test::modeOf(created->path()), 0600);

    auto opened = NamedEvent::open(name, &error);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(opened->path(), created->path());
}

// Two waiters on separately opened objects are both blocked before one pulse. Both must return
// true well inside their 5000 ms timeout, checked against 2000 ms, which shows the pulse woke them
// and not the timeout.
TEST(NamedEvent, OnePulseWakesEveryWaiter) {
    const std::string name = uniqueName("pulse");
    auto owner = NamedEvent::create(name);
    ASSERT_NE(owner, nullptr);
    Waiter first(NamedEvent::open(name), 5000);
    Waiter second(NamedEvent::open(name), 5000);
    waitUntilReady(first, second);
    // A done flag that is still false shows neither wait returned before the pulse.
    EXPECT_FALSE(first.done);
    EXPECT_FALSE(second.done);

    auto start = Clock::now();
    ASSERT_TRUE(owner->pulse());
    // Joining here, ahead of the destructors, lets the woke flags be read after the threads have
    // finished.
    first.thread.join();
    second.thread.join();
    EXPECT_TRUE(first.woke);
    EXPECT_TRUE(second.woke);
    EXPECT_LT(msSince(start), 2000);
}

// Calling create on an existing name must not wake anyone: with 400 ms timeouts, both waits end by
// timing out and report false.
TEST(NamedEvent, CreatingAnExistingEventIsNoPulse) {
    const std::string name = uniqueName("recreate");
    auto owner = NamedEvent::create(name);
    ASSERT_NE(owner, nullptr);
    Waiter first(NamedEvent::open(name), 400);
    Waiter second(NamedEvent::open(name), 400);
    waitUntilReady(first, second);
    auto again = NamedEvent::create(name);
    ASSERT_NE(again, nullptr);
    first.thread.join();
    second.thread.join();
    EXPECT_FALSE(first.woke);
    EXPECT_FALSE(second.woke);
}

// Two pulses sent with no waiter are not remembered. A later wait(150) still times out after at
// least 140 ms, which leaves 10 ms of slack for clock granularity, and wait(0) also returns false.
TEST(NamedEvent, WaitTimesOutAndDoesNotSeeEarlierPulses) {
    auto event = NamedEvent::create(uniqueName("timeout"));
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(event->pulse());
    ASSERT_TRUE(event->pulse());
    auto start = Clock::now();
    EXPECT_FALSE(event->wait(150));
    long long waited = msSince(start);
    EXPECT_GE(waited, 140);
    EXPECT_LT(waited, 2000);
    EXPECT_FALSE(event->wait(0));
}

TEST(NamedEvent, WriteByAnotherProcessWakesTheWaiter) {
    const std::string name = uniqueName("process");
    auto event = NamedEvent::create(name);
    ASSERT_NE(event, nullptr);
    // Any process of the user that writes the file pulses the event.
    pid_t writer = startHidden("/bin/sh", {"-c", "sleep 0.3; printf 1 > \"$0\"", event->path()});
    ASSERT_GT(writer, 0);
    auto start = Clock::now();
    EXPECT_TRUE(event->wait(5000));
    EXPECT_GE(msSince(start), 200);
}

// The waiter opened the original file, which is then unlinked and created again under the same
// name. The swap alone must not wake it during 500 ms, but a pulse on the new file must still
// reach it, so wait has to follow the replaced file.
TEST(NamedEvent, WaiterFollowsAnEventFileThatWasReplaced) {
    const std::string name = uniqueName("replaced");
    auto owner = NamedEvent::create(name);
    ASSERT_NE(owner, nullptr);
    auto watched = NamedEvent::open(name);
    ASSERT_NE(watched, nullptr);
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = watched->wait(5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(unlink(owner->path().c_str()), 0);
    auto recreated = NamedEvent::create(name);
    ASSERT_NE(recreated, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(woke);
    ASSERT_TRUE(recreated->pulse());
    waiter.join();
    EXPECT_TRUE(woke);
}
