/*
 * Tests the local message channel: a receiver bound to a Unix socket in the runtime folder, and
 * sendToChannel, which delivers one text and can report whether the handler finished.
 * ServedChannel runs the receiver's blocking run loop on its own thread, records each handled text
 * under a mutex, and stops and joins on destruction. The fixture routes log output into gLogLines
 * through setLogSink so tests can assert on diagnostics, and removes the sink afterwards. Channel
 * names carry the pid and a counter to stay unique.
 */
#include "platform/message_channel.h"

#include "platform/folders.h"
#include "platform/log_sink.h"

#include "kelvane_test/foreign_sender.h"
#include "kelvane_test/isolated_environment.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qo::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by the log sink, which may run on the receiver thread, and the test thread reading
// through logged.
std::mutex gLogLock;
std::vector<std::string> gLogLines;

// Log sink: keeps prefix and text joined as one line.
void captureLine(LogLevel, const char* prefix, const char* text) {
    std::lock_guard<std::mutex> guard(gLogLock);
    gLogLines.push_back(std::string(prefix) + text);
}

// Substring match, so a test names only the distinctive part of a message.
bool logged(const std::string& part) {
    std::lock_guard<std::mutex> guard(gLogLock);
    for (const std::string& line : gLogLines) {
        if (line.find(part) != std::string::npos)
            return true;
    }
    return false;
}

std::string uniqueChannel(const char* label) {
    static int counter = 0;
    return std::string("chan-") + label + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter);
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A receiver serving on its own thread; what its handler got is kept.
class ServedChannel {
public:
    explicit ServedChannel(const std::string& channel,
                           std::chrono::milliseconds handlerTime = std::chrono::milliseconds(0)) {
        // When open fails no thread starts, and opened() reports it.
        opened_ = receiver_.open(channel);
        if (!opened_)
            return;
        thread_ = std::thread([this, handlerTime] {
            // run blocks serving connections until stop and its result is kept for stop to return;
            // the handler's sleep lets tests simulate a slow receiver.
            ranOk_ = receiver_.run([this, handlerTime](std::string_view text) {
                std::this_thread::sleep_for(handlerTime);
                std::lock_guard<std::mutex> guard(lock_);
                texts_.emplace_back(text);
            });
        });
    }
    ~ServedChannel() { stop(); }
    // stop must precede join because run blocks until told to end; a second call, e.g. from the
    // destructor, skips the join.
    bool stop() {
        receiver_.stop();
        if (thread_.joinable())
            thread_.join();
        return ranOk_;
    }
    bool opened() const { return opened_; }
    const std::string& path() const { return receiver_.path(); }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }

private:
    MessageChannelReceiver receiver_;
    bool opened_ = false;
    // Atomic because the serving thread writes it and stop reads it.
    std::atomic<bool> ranOk_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> texts_;
};

class MessageChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(gLogLock);
            gLogLines.clear();
        }
        setLogSink(captureLine);
    }
    void TearDown() override { setLogSink(nullptr); }
};

} // namespace

TEST_F(MessageChannelTest, SenderReturnsAfterTheHandlerRanWithTheWholeText) {
    // Slash and backslash in the name become underscores and .sock is appended, giving one file
    // directly in the runtime folder.
    const std::string channel = uniqueChannel("send") + "/with\\separators";
    auto served = std::make_unique<ServedChannel>(channel, std::chrono::milliseconds(300));
    ASSERT_TRUE(served->opened());
    EXPECT_EQ(served->path(), runtimeFolder() + "/" + channel.substr(0, channel.find('/')) +
                                  "_with_separators.sock");
    struct stat st {};
    ASSERT_EQ(lstat(served->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string text = R"({"From":"a", "To":"b", "Message":"ü \"q\""})";
    bool answered = false;
    auto start = Clock::now();
    // With a 300 ms handler the send must take about that long, proving it waits for the handler;
    // 290 allows timer slack.
    ASSERT_TRUE(sendToChannel(channel, text, 5000, &answered));
    EXPECT_GE(msSince(start), 290) << "returned before the handler ended";
    EXPECT_TRUE(answered);
    EXPECT_EQ(served->texts(), std::vector<std::string>{text});

    EXPECT_TRUE(served->stop()) << "run() ends on stop()";
    // The receiver gives its socket up when it goes.
    const std::string path = served->path();
    // Destroying the receiver removes its socket file, so a later send fails.
    served.reset();
    EXPECT_FALSE(kelvane_test::pathExists(path));
    EXPECT_FALSE(sendToChannel(channel, "late", 1000));
}

TEST_F(MessageChannelTest, MessagesUpToTheLimitPassAndLongerOnesAreRefused) {
    const std::string channel = uniqueChannel("size");
    ServedChannel served(channel);
    ASSERT_TRUE(served.opened());
    // A text of kMaxChannelMessage bytes is already refused, so the longest accepted is one byte
    // shorter; the empty text is accepted.
    const struct {
        std::size_t length;
        bool taken;
    } cases[] = {{0, true},
                 {kMaxChannelMessage - 1, true},
                 {kMaxChannelMessage, false},
                 {kMaxChannelMessage * 40, false}};
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 'x');
        bool answered = true;
        // A text too large for the socket buffer may fail to be written at
        // all once the receiver closed on it; either way it is not taken.
        bool sent = sendToChannel(channel, text, 5000, &answered);
        EXPECT_TRUE(sent || !c.taken);
        // answered is false for a refused text even where the send itself succeeded.
        EXPECT_EQ(answered, c.taken);
        if (c.taken)
            expected.push_back(text);
        EXPECT_EQ(served.texts(), expected);
    }
    EXPECT_TRUE(logged("longer than 8192 bytes refused"));
    // A text with a NUL inside is never sent, so no prefix of it is acted on.
    EXPECT_FALSE(sendToChannel(channel, std::string("a\0b", 3), 1000));
    EXPECT_EQ(served.texts(), expected);
}

TEST_F(MessageChannelTest, NoReceiverIsNoWindow) {
    EXPECT_FALSE(sendToChannel(uniqueChannel("absent"), "text", 1000));
}

TEST_F(MessageChannelTest, SecondReceiverFailsWhileTheFirstLives) {
    const std::string channel = uniqueChannel("second");
    ServedChannel first(channel);
    ASSERT_TRUE(first.opened());
    MessageChannelReceiver second;
    // A second open on a live channel fails and logs, leaving the first receiver serving.
    EXPECT_FALSE(second.open(channel));
    EXPECT_TRUE(logged("a receiver already answers on " + first.path()));
    bool answered = false;
    EXPECT_TRUE(sendToChannel(channel, "to the first", 5000, &answered));
    EXPECT_TRUE(answered);
    EXPECT_EQ(first.texts(), std::vector<std::string>{"to the first"});
}

TEST_F(MessageChannelTest, StaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
    const std::string channel = uniqueChannel("stale");
    const std::string path = messageChannelPath(channel);
    {
        // What a receiver that died leaves behind: a bound socket nobody listens on.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    ASSERT_TRUE(kelvane_test::pathExists(path));
    // The bound socket file exists but nothing listens, so the send fails; opening a receiver then
    // replaces it and logs so.
    EXPECT_FALSE(sendToChannel(channel, "nobody", 1000));
    {
        ServedChannel served(channel);
        ASSERT_TRUE(served.opened());
        EXPECT_TRUE(logged("replaced the stale socket " + path));
        bool answered = false;
        EXPECT_TRUE(sendToChannel(channel, "after", 5000, &answered));
        EXPECT_TRUE(answered);
        EXPECT_EQ(served.texts(), std::vector<std::string>{"after"});
    }

    // A regular file at the socket path is not removed: open fails and its content stays.
    const std::string other = uniqueChannel("file");
    kelvane_test::writeFile(messageChannelPath(other), "not a socket");
    MessageChannelReceiver receiver;
    EXPECT_FALSE(receiver.open(other));
    EXPECT_EQ(kelvane_test::readFile(messageChannelPath(other)), "not a socket");
}

TEST_F(MessageChannelTest, SilentPeerCannotHoldTheReceiver) {
    const std::string channel = uniqueChannel("silent");
    ServedChannel served(channel);
    ASSERT_TRUE(served.opened());
    // A peer connects, sends part of a message and stays silent; the receiver must time it out and
    // still serve the next sender within 5 s.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    served.path().copy(address.sun_path, served.path().size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, "partial", 7, 0), 7); // and never the NUL

    auto start = Clock::now();
    bool answered = false;
    EXPECT_TRUE(sendToChannel(channel, "next", 10000, &answered));
    EXPECT_TRUE(answered);
    EXPECT_LT(msSince(start), 5000);
    EXPECT_EQ(served.texts(), std::vector<std::string>{"next"});
    EXPECT_TRUE(logged("no complete message within the time limit"));
    close(fd);
}

TEST_F(MessageChannelTest, SenderGivesUpOnAReceiverThatDoesNotAnswer) {
    // 200 ms against an 800 ms handler: the send returns true because delivery worked, but
    // answered is false and the call ends well before the handler does.
    const std::string channel = uniqueChannel("slow");
    ServedChannel served(channel, std::chrono::milliseconds(800));
    ASSERT_TRUE(served.opened());
    bool answered = true;
    auto start = Clock::now();
    EXPECT_TRUE(sendToChannel(channel, "slow", 200, &answered));
    EXPECT_FALSE(answered);
    EXPECT_LT(msSince(start), 700);
}

TEST_F(MessageChannelTest, SenderOfAnotherUserIsRefused) {
    const std::string channel = uniqueChannel("uid");
    ServedChannel served(channel);
    ASSERT_TRUE(served.opened());
    // Sends from uid 65534, Unavailable when that switch is impossible; the receiver refuses it,
    // logs the uid, and nothing reaches the handler.
    auto result = kelvane_test::sendAsOtherUser(served.path(), "from another user");
    if (result == kelvane_test::ForeignSend::Unavailable)
        GTEST_SKIP() << "needs root and the right to switch to uid 65534";
    EXPECT_EQ(result, kelvane_test::ForeignSend::NotAnswered);
    EXPECT_TRUE(served.texts().empty());
    EXPECT_TRUE(logged("refused a sender of user 65534"));
    // The receiver goes on serving its own user.
    bool answered = false;
    EXPECT_TRUE(sendToChannel(channel, "own", 5000, &answered));
    EXPECT_TRUE(answered);
    EXPECT_EQ(served.texts(), std::vector<std::string>{"own"});
}
