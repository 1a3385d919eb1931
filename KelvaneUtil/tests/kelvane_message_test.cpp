// Messages between processes: the time value, the record and its text form,
// the hash and its secret file, and real exchanges with a second process
// (message_peer) by the channel and by the lock path.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/qolog.h"
#include "kelvane/tools.h"
#include "kelvane_test/foreign_sender.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/folders.h"
#include "platform/message_channel.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace kelvane_test;
using Clock = std::chrono::steady_clock;

namespace {

// Records from newKelvaneMessage and parseKelvaneMessage are released through freeKelvaneMessage,
// even when an assertion returns early.
struct RecordFree {
    void operator()(KelvaneMessage* record) const { freeKelvaneMessage(record); }
};
using Record = std::unique_ptr<KelvaneMessage, RecordFree>;

// For the malloc'd strings the library returns, such as kelvaneMessageText and hashKelvaneMessage.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

std::string secretPath() {
    // The tests delete, replace and inspect the secret file directly at this path.
    return qo::platform::configFolder() + "/message.secret";
}

std::string textOf(const KelvaneMessage* record) {
    CText text(kelvaneMessageText(record));
    // A null text becomes "<null>", so a failure shows up in an ordinary string comparison.
    return text ? std::string(text.get()) : std::string("<null>");
}

// The text of a fresh message as sendIPCMsgWin would send it.
std::string messageText(const std::string& to, const char* instruction,
                        unsigned long long timeValue = ipcTimeValue()) {
    // The sender is always "KelvaneWorker" and the message is empty. When the record cannot be
    // made, for example under a refused secret file, the text is "<no record>".
    Record record(newKelvaneMessage("KelvaneWorker", to.c_str(), instruction, "", timeValue));
    return record ? textOf(record.get()) : std::string("<no record>");
}

// The time value just after it changed, so that a test has most of a second
// before it changes again.
unsigned long long freshSecond() {
    // ipcTimeValue counts whole seconds, so polling every 2 ms returns a value only a few ms into
    // its second. freshSecond() - 3 then stays exactly three seconds old, as long as the send
    // finishes within that second.
    const unsigned long long start = ipcTimeValue();
    unsigned long long now = start;
    while (now == start) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = ipcTimeValue();
    }
    return now;
}

std::string uniqueChannel(const char* label) {
    // The pid separates concurrent runs of this program, and the counter separates tests within
    // one run, so a receiver left by one test never answers another.
    static int counter = 0;
    return std::string("Peer-") + label + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter);
}

// ---- The time value ---------------------------------------------------------

struct TimeCase {
    const char* label;
    // Fields follow struct tm: the year counts from 1900 and the month from 0.
    int year; // counted from 1900
    int month, day, hour, minute, second;
    unsigned long long expected;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.label;
}

class IpcTimeValueTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(IpcTimeValueTest, CountsYearsAndSecondsOfTheMonthOnly) {
    const TimeCase& c = GetParam();
    struct tm local {};
    local.tm_year = c.year;
    local.tm_mon = c.month;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    // Only the year, day, hour, minute and second count; the month is ignored, as the "same day of
    // another month" case shows. January 31 23:59:59 of 2015 gives ((31 * 24 + 23) * 60 + 59) * 60
    // + 59 = 2,764,799, and February 1 of 2015 gives the same 86,400 as a day value of 1.
    EXPECT_EQ(ipcTimeValueOf(local), c.expected);
}

// Hand-computed: (year - 115) * L + ((day * 24 + hour) * 60 + minute) * 60 + second.
INSTANTIATE_TEST_SUITE_P(
    Cases, IpcTimeValueTest,
    ::testing::Values(
        // 124 % 4 == 0: L = 31,622,400; 9 * L = 284,601,600; (370 * 60 + 20) * 60 + 30
        TimeCase{"leap 2024-03-15 10:20:30", 124, 2, 15, 10, 20, 30, 285934830ULL},
        TimeCase{"same day of another month", 124, 11, 15, 10, 20, 30, 285934830ULL},
        // 8 * 31,536,000 + one day
        TimeCase{"common 2023-06-01", 123, 5, 1, 0, 0, 0, 252374400ULL},
        // 200 is divisible by 100 and not by 400: a common year
        TimeCase{"year value 200", 200, 0, 1, 0, 0, 0, 2680646400ULL},
        // 400 is divisible by 400: a leap year, 285 * 31,622,400 + 86,400
        TimeCase{"year value 400", 400, 0, 1, 0, 0, 0, 9012470400ULL},
        // 100 (the year 2000) counts as common by the year value; -15 years wraps
        TimeCase{"before 2015 wraps", 100, 0, 1, 0, 0, 0, 18446744073236598016ULL},
        TimeCase{"last second of January 2015", 115, 0, 31, 23, 59, 59, 2764799ULL},
        TimeCase{"first second of February falls back", 115, 1, 1, 0, 0, 0, 86400ULL}));

TEST(IpcTimeValue, IsTheLocalTimeNow) {
    // If time() differs before and after ipcTimeValue, the second rolled over in between and the
    // two readings may disagree, so the check is retried, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        unsigned long long value = ipcTimeValue();
        if (time(nullptr) != now)
            continue; // the second changed in between
        EXPECT_EQ(value, ipcTimeValueOf(local));
        return;
    }
    FAIL() << "the clock never held still";
}

// ---- The record, its text and its check --------------------------------------

TEST(KelvaneMessageRecord, TextFormCarriesTheFieldsAndTheTimeParts) {
    // The stamp is written as hex without leading zeros and split into parts of 3, 4, 4 and 5
    // digits from the left. 0x1a2b3c4d has only 8 digits, giving "1a2", "b3c4", "d" and an empty
    // last part.
    Record record(newKelvaneMessage("KelvaneWorker", "MZTKelvane.exe", KelvaneInstruction_Start, "",
                                    0x1a2b3c4dULL));
    ASSERT_TRUE(record);
    EXPECT_STREQ(record->timeValue[0], "1a2");
    EXPECT_STREQ(record->timeValue[1], "b3c4");
    EXPECT_STREQ(record->timeValue[2], "d");
    EXPECT_STREQ(record->timeValue[3], "");
    const std::string hash = record->hashValue;
    ASSERT_EQ(hash.size(), 128u);
    // The hash is 128 upper-case hex digits.
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(textOf(record.get()),
              "{\"From\":\"KelvaneWorker\", \"To\":\"MZTKelvane.exe\", "
              "\"Instruction\":\"KelvaneInstruction_Start\", \"Message\":\"\", "
              "\"TimeValue\":\"1a2b3c4d\", \"HashValue\":\"" +
                  hash + "\"}");

    // All 16 digits, and keys in another case, come back the same.
    Record full(newKelvaneMessage("a", "b", "c", "d", 0xfedcba9876543210ULL));
    ASSERT_TRUE(full);
    std::string text = textOf(full.get());
    // Every key is turned to lower case in place. Parsing must still find all six fields, so keys
    // are matched without case.
    for (const char* key : {"From", "To", "Instruction", "Message", "TimeValue", "HashValue"}) {
        std::string quoted = std::string("\"") + key + "\"";
        std::string lower = quoted;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        text.replace(text.find(quoted), quoted.size(), lower);
    }
    Record parsed(parseKelvaneMessage(text.c_str()));
    ASSERT_TRUE(parsed);
    EXPECT_STREQ(parsed->from, "a");
    EXPECT_STREQ(parsed->to, "b");
    EXPECT_STREQ(parsed->instruction, "c");
    EXPECT_STREQ(parsed->message, "d");
    const char* parts[] = {"fed", "cba9", "8765", "43210"};
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ(parsed->timeValue[i], parts[i]);
    EXPECT_STREQ(parsed->hashValue, full->hashValue);
    // Verifying at the exact stamp of the record shows that the parsed record rebuilds the same
    // hash.
    EXPECT_TRUE(verifyKelvaneMessageAt(parsed.get(), 0xfedcba9876543210ULL));

    // A text that lacks a field, or is no JSON object, is no message.
    std::string missing = textOf(full.get());
    // "Massage" has the same length as "Message", so only the missing field makes the parse fail.
    missing.replace(missing.find("\"Message\""), 9, "\"Massage\"");
    EXPECT_FALSE(Record(parseKelvaneMessage(missing.c_str())));
    EXPECT_FALSE(Record(parseKelvaneMessage("hello")));
}

TEST(KelvaneMessageRecord, HashIsSha512OfTheFieldsAndTheSecret) {
    Record record(newKelvaneMessage("MZTKelvaneMonitor.exe", "MZTMonitor",
                                    KelvaneInstruction_Suicide, "note", 0x123456789abULL));
    ASSERT_TRUE(record);
    // The same bytes, hashed by the openssl command line tool.
    const std::string secret = readFile(secretPath());
    ASSERT_EQ(secret.size(), 71u);
    const std::string input = makeTempFolder("hash") + "/input";
    // The hash input is From, To, the four time parts, the 71-byte secret, the instruction and the
    // message, with no separators. The stamp 0x123456789ab splits into "123", "4567", "89ab" and
    // an empty last part.
    writeFile(input, std::string("MZTKelvaneMonitor.exeMZTMonitor") + "123" + "4567" + "89ab" + "" +
                         secret + "KelvaneInstruction_Suicide" + "note");
    auto run = qo::platform::runHiddenCapturingOutput(
        "/usr/bin/openssl", {"dgst", "-sha512", "-r", input}, std::chrono::seconds(20));
    ASSERT_TRUE(run.started) << run.output;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // With -r, openssl prints the lower-case hex digest first, so its first 128 characters are
    // turned to upper case for the comparison.
    std::string expected = run.output.substr(0, 128);
    std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
    EXPECT_EQ(std::string(record->hashValue), expected);
}

struct VerifyCase {
    const char* label;
    unsigned long long sent;
    unsigned long long now;
    // Applied after the record was hashed, so it changes a field without updating the hash.
    void (*tamper)(KelvaneMessage*);
    bool accepted;
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.label;
}

void replaceField(char*& field, const char* text) {
    // The old field is freed before the copy replaces it, so the record still owns exactly one
    // string per field when freeKelvaneMessage runs.
    std::free(field);
    field = copyText(text);
}

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, AcceptsOnlyFreshMessagesWithTheirOwnHash) {
    const VerifyCase& c = GetParam();
    Record record(
        newKelvaneMessage("KelvaneWorker", "MZTKelvane.exe", KelvaneInstruction_Start, "", c.sent));
    ASSERT_TRUE(record);
    if (c.tamper != nullptr)
        c.tamper(record.get());
    EXPECT_EQ(verifyKelvaneMessageAt(record.get(), c.now), c.accepted);
}

// Shared with BadSecretTest, whose records are verified at this same stamp.
constexpr unsigned long long kT = 0x1a2b3c4dULL;

// A record is accepted when now minus sent is 0, 1 or 2 in unsigned arithmetic, so ULLONG_MAX to 1
// also counts as two seconds. A future stamp wraps to a huge difference and is refused. The hash
// comparison is case-sensitive. Changing timeValue[2] to "c" gives 0x1a2b3c4c, one second old and
// inside the window, so that refusal comes from the hash.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTest,
    ::testing::Values(
        VerifyCase{"same second", kT, kT, nullptr, true},
        VerifyCase{"one second old", kT, kT + 1, nullptr, true},
        VerifyCase{"two seconds old", kT, kT + 2, nullptr, true},
        VerifyCase{"three seconds old", kT, kT + 3, nullptr, false},
        VerifyCase{"one second in the future", kT + 1, kT, nullptr, false},
        VerifyCase{"across the 2^64 wrap", ULLONG_MAX, 1, nullptr, true},
        VerifyCase{"instruction changed after hashing", kT, kT,
                   [](KelvaneMessage* r) { replaceField(r->instruction, KelvaneInstruction_Stop); },
                   false},
        VerifyCase{"message changed", kT, kT,
                   [](KelvaneMessage* r) { replaceField(r->message, "x"); }, false},
        VerifyCase{"sender changed", kT, kT,
                   [](KelvaneMessage* r) { replaceField(r->from, "MZTKelvaneMonitor.exe"); },
                   false},
        VerifyCase{"hash in lower case", kT, kT,
                   [](KelvaneMessage* r) {
                       for (char* p = r->hashValue; *p != '\0'; ++p)
                           *p = static_cast<char>(std::tolower(*p));
                   },
                   false},
        VerifyCase{
            "hash one digit off", kT, kT,
            [](KelvaneMessage* r) { r->hashValue[127] = r->hashValue[127] == 'A' ? 'B' : 'A'; },
            false},
        VerifyCase{"time value of another second", kT, kT,
                   [](KelvaneMessage* r) { replaceField(r->timeValue[2], "c"); }, false}));

// ---- The secret file --------------------------------------------------------

std::string hashOfFixedRecord() {
    // Every field and the stamp are fixed, so the hash varies only with the secret file.
    Record record(newKelvaneMessage("KelvaneWorker", "PeerChannel", KelvaneInstruction_Start, "",
                                    0x1a2b3c4dULL));
    return record ? std::string(record->hashValue) : std::string("<none>");
}

TEST(MessageSecret, IsMadeOnceAsAPrivateFileAndKept) {
    // Removing the secret makes the next record create a new one.
    std::remove(secretPath().c_str());
    const std::string first = hashOfFixedRecord();
    struct stat st {};
    ASSERT_EQ(lstat(secretPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The new secret is a regular file, readable and writable only by its owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string secret = readFile(secretPath());
    ASSERT_EQ(secret.size(), 71u);
    EXPECT_EQ(secret.find('\0'), std::string::npos);
    // No candidate file is left beside it.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(qo::platform::configFolder()))
        entries += entry.path().filename().string().find("message.secret") != std::string::npos;
    EXPECT_EQ(entries, 1);

    EXPECT_EQ(hashOfFixedRecord(), first);
    struct stat again {};
    ASSERT_EQ(lstat(secretPath().c_str(), &again), 0);
    // The same inode shows the second record reused the file rather than rewriting it.
    EXPECT_EQ(again.st_ino, st.st_ino);
    EXPECT_EQ(readFile(secretPath()), secret);

    // Another installation (another secret) hashes the same record otherwise.
    std::remove(secretPath().c_str());
    // A newly created secret gives a different hash for the same record.
    EXPECT_NE(hashOfFixedRecord(), first);
}

TEST(MessageSecret, ProgramsStartingTogetherShareOneSecret) {
    // Four rounds, each starting two message_peer processes at once with no secret present. Both
    // must print the same 128 digits and a newline, equal to this process's hash, so all three
    // ended up using a single secret.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::remove(secretPath().c_str());
        qo::platform::CapturedRun runs[2];
        std::thread other([&] {
            runs[1] = qo::platform::runHiddenCapturingOutput(MESSAGE_PEER, {"hash"},
                                                             std::chrono::seconds(20));
        });
        runs[0] = qo::platform::runHiddenCapturingOutput(MESSAGE_PEER, {"hash"},
                                                         std::chrono::seconds(20));
        other.join();
        for (const auto& run : runs) {
            ASSERT_EQ(run.exitCode, 0) << run.output;
            EXPECT_EQ(run.output.size(), 129u) << run.output;
        }
        EXPECT_EQ(runs[0].output, runs[1].output);
        EXPECT_EQ(runs[0].output, hashOfFixedRecord() + "\n");
    }
}

struct BadSecretCase {
    const char* label;
    std::string content;
    int mode;
};

void PrintTo(const BadSecretCase& c, std::ostream* os) {
    *os << c.label;
}

class BadSecretTest : public ::testing::TestWithParam<BadSecretCase> {
protected:
    void TearDown() override { std::remove(secretPath().c_str()); }
};

TEST_P(BadSecretTest, IsRefusedAndLeftAsItIs) {
    const BadSecretCase& c = GetParam();
    // Made before the bad file is written, so "before" carries a valid hash from a good secret
    // (created here if missing).
    Record before(newKelvaneMessage("KelvaneWorker", "x", KelvaneInstruction_Start, "", kT));
    ASSERT_TRUE(before);
    // Every case breaks one rule: not 71 bytes, a zero byte inside, or read access for the group
    // or for others.
    writeFile(secretPath(), c.content, c.mode);

    EXPECT_FALSE(Record(newKelvaneMessage("KelvaneWorker", "x", KelvaneInstruction_Start, "", kT)));
    CText hash(hashKelvaneMessage(before.get()));
    EXPECT_FALSE(hash);
    EXPECT_FALSE(verifyKelvaneMessageAt(before.get(), kT)) << "a receiver fails closed";
    // The refused file keeps both its content and its mode; nothing repairs or replaces it.
    EXPECT_EQ(readFile(secretPath()), c.content);
    struct stat st {};
    ASSERT_EQ(stat(secretPath().c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSecretTest,
    ::testing::Values(BadSecretCase{"70 bytes", std::string(70, 'k'), 0600},
                      BadSecretCase{"72 bytes", std::string(72, 'k'), 0600},
                      BadSecretCase{"empty", std::string(), 0600},
                      BadSecretCase{"a zero byte",
                                    std::string(35, 'k') + '\0' + std::string(35, 'k'), 0600},
                      BadSecretCase{"readable by the group", std::string(71, 'k'), 0640},
                      BadSecretCase{"readable by others", std::string(71, 'k'), 0604}));

TEST(MessageSecret, LinkInItsPlaceIsRefused) {
    const std::string target = makeTempFolder("secret") + "/elsewhere";
    // The link's target would be a valid 71-byte secret, yet the link alone is enough for it to be
    // refused.
    writeFile(target, std::string(71, 'k'));
    std::remove(secretPath().c_str());
    ASSERT_EQ(symlink(target.c_str(), secretPath().c_str()), 0);
    EXPECT_EQ(hashOfFixedRecord(), "<none>");
    std::remove(secretPath().c_str());
}

// ---- Two processes ----------------------------------------------------------

// A message_peer process, ended when the object goes.
class Peer {
public:
    Peer(const std::vector<std::string>& args, const std::string& marks) : marks_(marks) {
        // Set in this process's environment just before the spawn, so the child inherits the path
        // where it writes its marks. The next Peer overwrites it.
        setenv("MESSAGE_PEER_MARKS", marks.c_str(), 1);
        qo::platform::SpawnOptions options;
        rc_ = qo::platform::spawnProgram(MESSAGE_PEER, args, options, &pid_);
    }
    ~Peer() {
        // Kills and reaps any peer still running, unless exitCode or running already reaped it, so
        // no zombie remains and no reused pid is signalled.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return rc_ == 0; }
    pid_t pid() const { return pid_; }

    std::vector<std::string> marks() const {
        std::vector<std::string> lines;
        // The mark file is read afresh on each call, so it shows what the peer has written so far,
        // one mark per line.
        std::istringstream in(readFile(marks_));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    int count(const std::string& mark) const {
        auto lines = marks();
        return static_cast<int>(std::count(lines.begin(), lines.end(), mark));
    }
    // Waits until `mark` was left `times` times.
    bool waitFor(const std::string& mark, int times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        // Polls every 10 ms, recounting the marks each time.
        auto deadline = Clock::now() + limit;
        while (count(mark) < times) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The exit code once it ended by itself within `limit`; -1 otherwise.
    int exitCode(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            int status = 0;
            // WNOHANG makes each poll return at once. A signal death is reported as 128 plus the
            // signal number, so it cannot be taken for an exit code below 128.
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool running() {
        if (reaped_)
            return false;
        int status = 0;
        // 0 means the child has not changed state. Any other result, an error included, counts as
        // ended, so the destructor sends no kill.
        if (waitpid(pid_, &status, WNOHANG) == 0)
            return true;
        reaped_ = true;
        return false;
    }

private:
    std::string marks_;
    pid_t pid_ = -1;
    int rc_ = -1;
    bool reaped_ = false;
};

// Each test gets its own log (the peers log into it too) and mark files.
class MessageExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearLogEnabled();
        QoLogReset();
        folder_ = makeTempFolder("exchange");
        logs_ = makeTempFolder("exchange-logs");
        ini_ = qo::platform::userTempFolder() + "/MZTKelvane.ini";
        // Peers read this same ini, so their lines land in the same log with their own names as
        // tags. setLog("Sender") tags this process's lines.
        writeFile(ini_, "[MZTKelvane]\nLog File=" + logs_ + "/x.log\nLog Level=5\n");
        ASSERT_TRUE(setLog("Sender"));
    }
    void TearDown() override {
        clearLogEnabled();
        QoLogReset();
        // Later tests of this program expect logging to stay off.
        std::remove(ini_.c_str());
    }

    std::unique_ptr<Peer> startReceiver(const std::string& channel, const std::string& name,
                                        bool final = false) {
        std::vector<std::string> args = {"receive", channel, name};
        // With "--final" the peer installs a final function, which the suicide cases show running
        // before it exits.
        if (final)
            args.push_back("--final");
        auto peer = std::make_unique<Peer>(args, folder_ + "/" + name + ".marks");
        EXPECT_TRUE(peer->started());
        // Waiting for "ready" keeps a send from racing the receiver's startup.
        EXPECT_TRUE(peer->waitFor("ready")) << "the receiver did not start";
        return peer;
    }

    std::string logText() const { return readAllFiles(logs_); }
    bool logged(const std::string& line) const { return logText().find(line) != std::string::npos; }
    int loggedCount(const std::string& line) const {
        const std::string text = logText();
        int count = 0;
        // Searching again from one character past each match also counts overlapping occurrences.
        for (std::size_t at = text.find(line); at != std::string::npos;
             at = text.find(line, at + 1))
            ++count;
        return count;
    }

    // Sends by the channel alone; true when the receiver answered.
    static bool sendByChannel(const std::string& channel, const std::string& text) {
        bool answered = false;
        // Both the send and the receiver's answer are required; the wait for the answer is capped
        // at 10000.
        return qo::platform::sendToChannel(channel, text, 10000, &answered) && answered;
    }
    // After the poller acted on a signal it does not look again for this long.
    static constexpr auto kPollerRest = std::chrono::milliseconds(250);

    // Signals by the lock path alone, as a sender does.
    static void signalByLock(const std::string& channel, const char* instruction) {
        // The lock is named by the channel followed by the instruction and held for 100 ms. A
        // receiver polling for that name sees it as a signal.
        UserMutexHandle* held = tryUserMutex((channel + instruction).c_str(), 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        releaseUserMutex(held);
    }

    std::string folder_;
    std::string logs_;
    std::string ini_;
};

TEST_F(MessageExchangeTest, EveryInstructionByTheChannel) {
    const std::string channel = uniqueChannel("channel");
    auto peer = startReceiver(channel, "Receiver");
    // These startup lines show the receiver opened the channel as well as the lock poller.
    EXPECT_TRUE(logged("[Receiver][Normal] Windows API IPC message channel: " + channel));
    EXPECT_TRUE(logged("[Receiver][Normal] Start Windows API IPC message receiver: Success"));
    EXPECT_TRUE(logged("[Receiver][Normal] IPC mode: Cross platform + Windows API mode"));

    const struct {
        const char* instruction;
        const char* mark;
    } cases[] = {{KelvaneInstruction_Start, "start"},
                 {KelvaneInstruction_Stop, "stop"},
                 {KelvaneInstruction_Restart, "restart"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instruction);
        ASSERT_TRUE(sendByChannel(channel, messageText(channel, c.instruction)));
        // The answer comes after the action: the mark is there already.
        EXPECT_EQ(peer->count(c.mark), 1);
        EXPECT_TRUE(
            logged(std::string("[Receiver][Normal] Receive COPYDATA message: ") + c.instruction));
        EXPECT_TRUE(logged(std::string("[Receiver][Normal] Execute ") + c.mark + " function"));
    }

    // The worker is started by the lock path only.
    ASSERT_TRUE(sendByChannel(channel, messageText(channel, KelvaneInstruction_MonitorStart)));
    // MonitorStart arriving by the channel is logged as unknown and runs nothing.
    EXPECT_TRUE(logged("[Receiver][Normal] Receive UNKNOW instruction: "
                       "KelvaneInstruction_MonitorStart"));
    EXPECT_TRUE(logged("[Receiver][Normal] Receive UNKNOW message: "));

    // Without a final function, suicide ends the process with code 0.
    (void)sendByChannel(channel, messageText(channel, KelvaneInstruction_Suicide));
    EXPECT_EQ(peer->exitCode(), 0);
    EXPECT_TRUE(logged("[Receiver][Normal] Execute exit"));
    EXPECT_EQ(peer->count("worker -start"), 0);
    // The marks list every action in order, and nothing ran twice.
    EXPECT_EQ(peer->marks(), (std::vector<std::string>{"ready", "start", "stop", "restart"}));
}

TEST_F(MessageExchangeTest, EveryInstructionByTheLockPath) {
    const std::string channel = uniqueChannel("lock");
    // With "--final", a suicide runs the final function before the program ends.
    auto peer = startReceiver(channel, "Receiver", true);
    const struct {
        const char* instruction;
        const char* mark;
        const char* line;
    } cases[] = {
        {KelvaneInstruction_Start, "start", "Recivie start message"},
        {KelvaneInstruction_Stop, "stop", "Recivie stop message"},
        {KelvaneInstruction_Restart, "restart", "Recivie restart message"},
        // The receiver starts "MZTKelvaneWorker -start" from its program
        // folder, where a stand-in leaves this mark.
        {KelvaneInstruction_MonitorStart, "worker -start", "Recivie MonitorStart message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instruction);
        // Nothing answers on this path, so each signal is followed by waiting for its mark.
        signalByLock(channel, c.instruction);
        EXPECT_TRUE(peer->waitFor(c.mark));
        EXPECT_TRUE(logged(std::string("[Receiver][Normal] IPC Message Lock Mode: ") + c.line));
        // After it acted the poller rests 150 ms, longer than a signal lasts.
        std::this_thread::sleep_for(kPollerRest);
    }
    // Each hold was seen once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& c : cases)
        EXPECT_EQ(peer->count(c.mark), 1) << c.mark;

    signalByLock(channel, KelvaneInstruction_Suicide);
    EXPECT_EQ(peer->exitCode(), 0) << "the final function, then the end";
    EXPECT_EQ(peer->count("final"), 1);
    EXPECT_TRUE(logged("[Receiver][Normal] IPC Message Lock Mode: Recivie Suicide message"));
    EXPECT_TRUE(logged("[Receiver][Normal] Exec final function"));
}

TEST_F(MessageExchangeTest, SendKelvaneMessageActsOncePerPath) {
    const std::string channel = uniqueChannel("both");
    auto peer = startReceiver(channel, "Receiver");

    // sendKelvaneMessage uses both paths. The channel half has acted before the call returns, and
    // the lock half acts again through the poller, which gives exactly two restarts.
    EXPECT_TRUE(sendKelvaneMessage(channel.c_str(), KelvaneInstruction_Restart));
    EXPECT_TRUE(logged("[Receiver][Normal] Receive COPYDATA message: KelvaneInstruction_Restart"));
    EXPECT_GE(peer->count("restart"), 1);
    EXPECT_TRUE(peer->waitFor("restart", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The extra 300 ms shows no third restart follows.
    EXPECT_EQ(peer->count("restart"), 2);
    EXPECT_TRUE(logged("[Sender][Normal] Send message mode: Windows api mode"));
    EXPECT_TRUE(logged("[Sender][Normal] sendIPCMsgWin: Windows API Mode"));
    EXPECT_TRUE(logged("[Sender][Normal] sendIPCMsgWin: Lock Mode"));
    EXPECT_TRUE(logged("[Sender][Normal] Send message final result: Success"));
}

// With a final function, the program ends itself; the stop flag ends the
// poller at once, so the lock-path half of the same suicide runs nothing
// twice.
TEST_F(MessageExchangeTest, SuicideByTheChannelRunsTheFinalFunctionOnce) {
    const std::string channel = uniqueChannel("stopflag");
    auto peer = startReceiver(channel, "Receiver", true);
    EXPECT_TRUE(sendKelvaneMessage(channel.c_str(), KelvaneInstruction_Suicide));
    EXPECT_EQ(peer->exitCode(), 0) << "the program ended through its final function";
    EXPECT_EQ(peer->count("final"), 1);
    EXPECT_TRUE(logged("[Receiver][Normal] Execute final function"));
    // The lock half of the same suicide never ran.
    EXPECT_FALSE(logged("Recivie Suicide message"));
    // Its socket went with it.
    EXPECT_FALSE(sendByChannel(channel, messageText(channel, KelvaneInstruction_Start)));
}

TEST_F(MessageExchangeTest, ForgedStaleAndUnknownMessagesAreIgnored) {
    const std::string channel = uniqueChannel("refused");
    auto peer = startReceiver(channel, "Receiver");
    const struct {
        const char* label;
        std::string (*make)(const std::string& channel);
        const char* logLine;
    } cases[] = {
        {"three seconds old",
         [](const std::string& ch) {
             // Three seconds old when received, provided the send finishes within the second
             // freshSecond returned.
             return messageText(ch, KelvaneInstruction_Start, freshSecond() - 3);
         },
         "[Receiver][Warning] KelvaneMessage verify fail: Replay attack"},
        {"one second in the future",
         [](const std::string& ch) {
             return messageText(ch, KelvaneInstruction_Start, freshSecond() + 1);
         },
         "[Receiver][Warning] KelvaneMessage verify fail: Replay attack"},
        {"wrong hash",
         [](const std::string& ch) {
             std::string text = messageText(ch, KelvaneInstruction_Start);
             // The 13 characters of "HashValue": up to and including the opening quote of its
             // value are skipped, so the first hash digit is changed, swapping 'A' and 'B'.
             std::size_t at = text.find("\"HashValue\":\"") + 13;
             text[at] = text[at] == 'A' ? 'B' : 'A';
             return text;
         },
         "[Receiver][Warning] KelvaneMessage verify state: Fail"},
        {"instruction changed after hashing",
         [](const std::string& ch) {
             std::string text = messageText(ch, KelvaneInstruction_Stop);
             std::string stop = KelvaneInstruction_Stop;
             // The hash was computed over Stop, so putting Start in its place makes the hash check
             // fail.
             return text.replace(text.find(stop), stop.size(), KelvaneInstruction_Start);
         },
         "[Receiver][Warning] KelvaneMessage verify state: Fail"},
        {"not a message", [](const std::string&) { return std::string("{\"From\":\"x\"}"); },
         "[Receiver][Warning] [Warning] Verify KelvaneMessage fail"},
        {"instruction in another case",
         [](const std::string& ch) { return messageText(ch, "kelvaneinstruction_start"); },
         "[Receiver][Normal] Receive UNKNOW instruction: kelvaneinstruction_start"},
    };
    int refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int lines = loggedCount(c.logLine);
        // A lower-case instruction passes verification, since its hash covers that same text, but
        // matches no instruction. It therefore adds no general verify-failure line.
        const bool unknown = std::string(c.label) == "instruction in another case";
        ASSERT_TRUE(sendByChannel(channel, c.make(channel)));
        // Each case adds exactly one line of its own kind.
        EXPECT_EQ(loggedCount(c.logLine), lines + 1);
        if (!unknown)
            ++refusals;
        EXPECT_EQ(loggedCount("[Receiver][Warning] [Warning] Verify KelvaneMessage fail"),
                  refusals);
    }
    // A fresh, correct message still works afterwards.
    ASSERT_TRUE(sendByChannel(channel, messageText(channel, KelvaneInstruction_Start)));
    // None of the refused messages ran: the only action is the final, correct Start.
    EXPECT_EQ(peer->marks(), (std::vector<std::string>{"ready", "start"}));
}

TEST_F(MessageExchangeTest, SenderOfAnotherUserIsRefused) {
    const std::string channel = uniqueChannel("uid");
    auto peer = startReceiver(channel, "Receiver");
    const std::string text = messageText(channel, KelvaneInstruction_Start);
    // Sends the same text from uid 65534 straight to the channel's socket path.
    auto result = sendAsOtherUser(qo::platform::messageChannelPath(channel), text);
    if (result == ForeignSend::Unavailable)
        GTEST_SKIP() << "needs root and the right to switch to uid 65534";
    EXPECT_EQ(result, ForeignSend::NotAnswered);
    EXPECT_EQ(peer->count("start"), 0);
    EXPECT_TRUE(logged("[Receiver][Warning] Message channel: refused a sender of user 65534"));
    // The same text from this user is taken: only the sender differed.
    ASSERT_TRUE(sendByChannel(channel, text));
    EXPECT_EQ(peer->count("start"), 1);
}

TEST_F(MessageExchangeTest, SecondReceiverOfALiveChannelFailsOnTheChannelOnly) {
    const std::string channel = uniqueChannel("second");
    auto first = startReceiver(channel, "First");
    // The second receiver cannot open a channel that is still live. It logs that failure but keeps
    // running its lock poller.
    auto second = startReceiver(channel, "Second");
    EXPECT_TRUE(logged("[First][Normal] Start Windows API IPC message receiver: Success"));
    EXPECT_TRUE(logged(
        "[Second][Warning] [Catastrophic failure] Start Windows API IPC message receiver: Fail"));
    EXPECT_FALSE(logged("[Second][Normal] Start Windows API IPC message receiver: Success"));

    ASSERT_TRUE(sendByChannel(channel, messageText(channel, KelvaneInstruction_Start)));
    EXPECT_EQ(first->count("start"), 1);
    EXPECT_EQ(second->count("start"), 0);

    // Both pollers run, and neither takes the other's checks for a signal.
    signalByLock(channel, KelvaneInstruction_Stop);
    EXPECT_TRUE(first->waitFor("stop"));
    EXPECT_TRUE(second->waitFor("stop"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(second->running());
    EXPECT_EQ(first->marks(), (std::vector<std::string>{"ready", "start", "stop"}));
    EXPECT_EQ(second->marks(), (std::vector<std::string>{"ready", "stop"}));
}

TEST_F(MessageExchangeTest, SendingWithoutAReceiver) {
    const std::string channel = uniqueChannel("nobody");
    auto start = Clock::now();
    // Without a receiver the channel half fails and is logged, yet the call returns true. The lock
    // half still holds the lock for at least 100 ms.
    EXPECT_TRUE(sendKelvaneMessage(channel.c_str(), KelvaneInstruction_Stop));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100)) << "the lock is held";
    EXPECT_TRUE(logged("[Sender][Error] sendIPCMsgWin can't find window " + channel));
    EXPECT_TRUE(logged("[Sender][Normal] sendIPCMsgWin: Lock Mode"));

    // A null channel, or a null or empty instruction, fails before anything is sent.
    EXPECT_FALSE(sendKelvaneMessage(nullptr, KelvaneInstruction_Stop));
    EXPECT_FALSE(sendKelvaneMessage(channel.c_str(), nullptr));
    EXPECT_FALSE(sendKelvaneMessage(channel.c_str(), ""));
    EXPECT_TRUE(logged("[Sender][Warning] [Warning] Instruction is empty"));
    // A null sender name fails and is logged.
    EXPECT_FALSE(sendIPCMsgWin(nullptr, channel.c_str(), KelvaneInstruction_Stop));
    EXPECT_TRUE(logged("Parameter kcstrInputFrom is null"));
}

struct SessionCase {
    KelvaneSessionEvent event;
    // The options string is split on spaces and each word becomes a separate argument for the
    // peer.
    const char* options; // "", "--final", "--sleep=0", "--sleep=1", "--final --sleep=0"
    const char* line;
    int exitCode;
    std::vector<std::string> marks;
};

void PrintTo(const SessionCase& c, std::ostream* os) {
    *os << static_cast<int>(c.event) << " " << c.options;
}

class SessionEventTest : public MessageExchangeTest,
                         public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionEventTest, SetsTheSleepFlagOrEndsTheProgram) {
    const SessionCase& c = GetParam();
    // The event goes to the peer as its number, followed by the name that tags its log lines.
    std::vector<std::string> args = {"session", std::to_string(static_cast<int>(c.event)),
                                     "Session"};
    std::istringstream options(c.options);
    for (std::string option; options >> option;)
        args.push_back(option);
    Peer peer(args, folder_ + "/session.marks");
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.exitCode(), c.exitCode);
    EXPECT_EQ(peer.marks(), c.marks);
    EXPECT_TRUE(logged(std::string("[Session][Normal] ") + c.line)) << c.line;
}

using E = KelvaneSessionEvent;
using Marks = std::vector<std::string>;

// Per the cases, lock and disconnect events turn the sleep flag on ("after 1"), and unlock and
// connect events turn it off ("after 0"), with exit code 3. Lock or remote disconnect with neither
// a final function nor a sleep option ends the program with 0 and no marks. With "--final" the
// final function runs first. Event 5 is logged as unknown and leaves the flag at the value
// "--sleep" gave it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEventTest,
    ::testing::Values(
        SessionCase{E::Lock, "--sleep=0", "Receive windows lock signal", 3, Marks{"after 1"}},
        SessionCase{E::ConsoleDisconnect, "--sleep=0", "Receive disconnect signal", 3,
                    Marks{"after 1"}},
        SessionCase{E::RemoteDisconnect, "--final --sleep=0", "Receive remote disconnect signal", 3,
                    Marks{"after 1"}},
        SessionCase{E::Unlock, "--sleep=1", "Receive windows unlock signal", 3, Marks{"after 0"}},
        SessionCase{E::ConsoleConnect, "--sleep=1", "Receive connect signal", 3, Marks{"after 0"}},
        SessionCase{E::RemoteConnect, "--sleep=1", "Receive remote connect signal", 3,
                    Marks{"after 0"}},
        SessionCase{E::Lock, "--final", "Receive windows lock signal", 3,
                    Marks{"final", "after -"}},
        SessionCase{E::Lock, "", "Receive windows lock signal", 0, Marks{}},
        SessionCase{E::RemoteDisconnect, "", "Receive remote disconnect signal", 0, Marks{}},
        SessionCase{E::Unlock, "", "Receive windows unlock signal", 3, Marks{"after -"}},
        SessionCase{static_cast<E>(5), "--sleep=1", "Receive unknow system signal: 5", 3,
                    Marks{"after 1"}}));

} // namespace
