// Crash dumps, seen from outside: crash_probe installs the handler and
// crashes as asked; the tests look at how it died and at the dump folder,
// read the dumps, and let a debugger open one.
#include "minidump_reader.h"
#include "platform/crash_dump.h"
#include "platform/process.h"

#include <kelvane_test/isolated_environment.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using forensic_test::MinidumpReader;
using namespace std::chrono_literals;

// Every dump name is this prefix, then the ten-digit second of the crash, then an optional _1 to
// _9, then .dmp.
constexpr const char* kName = "MZTKelvane";
// The path of the crash_probe program, taken from the CRASH_PROBE macro.
constexpr const char* kProbe = CRASH_PROBE;
// The fault address that the default segv crash of the probe must report.
constexpr std::uint64_t kProbeFaultAddress = 0x1234;

// This matches "MZTKelvane1600000002_1.dmp", with group 1 as "1600000002". _0, _10, nine digits
// and eleven digits all fail to match, so those files are not treated as dumps.
const std::regex kDumpPattern(R"(MZTKelvane(\d{10})(_[1-9])?\.dmp)");

// The probe's stderr goes to the test's own stderr. When the spawn fails, -1 is returned, which
// waitProbe passes on unchanged.
pid_t startProbe(const std::vector<std::string>& args) {
    qo::platform::SpawnOptions options;
    options.errorFd = STDERR_FILENO;
    pid_t pid = -1;
    const int error = qo::platform::spawnProgram(kProbe, args, options, &pid);
    EXPECT_EQ(error, 0) << "crash_probe did not start";
    return error == 0 ? pid : -1;
}

// The probe's wait status; killed and reported as a failure when it has not
// ended within `limit` (a crash handler that hangs).
int waitProbe(pid_t pid, std::chrono::seconds limit = 30s) {
    // A status of -1 stands for "no process" or "killed after hanging"; diedOf reports it as "did
    // not end".
    if (pid < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // waitpid with WNOHANG returns 0 while the probe still runs. It is polled every 10 ms so that
    // a hang can be cut off at the deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // Past the deadline the probe is killed and then reaped, so no child process is left
        // behind.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "crash_probe hung and was killed";
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

int runProbe(const std::vector<std::string>& args, std::chrono::seconds limit = 30s) {
    return waitProbe(startProbe(args), limit);
}

::testing::AssertionResult diedOf(int status, int signal) {
    // For example, a probe killed by signal 11 passes diedOf(status, SIGSEGV); one that called
    // exit(1) fails with "exited with 1".
    if (status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    if (status != -1 && WIFSIGNALED(status))
        return failure << "died of signal " << WTERMSIG(status) << " instead of " << signal;
    if (status != -1 && WIFEXITED(status))
        return failure << "exited with " << WEXITSTATUS(status) << " instead of dying of "
                       << signal;
    return failure << "did not end";
}

// Names in the folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> dumpsIn(const std::string& folder) {
    std::vector<std::string> dumps;
    for (const auto& name : namesIn(folder))
        if (std::regex_match(name, kDumpPattern))
            dumps.push_back(name);
    return dumps;
}

// dumpName(1600000002, "_1") gives "MZTKelvane1600000002_1.dmp".
std::string dumpName(std::int64_t seconds, const char* suffix = "") {
    return kName + std::to_string(seconds) + suffix + ".dmp";
}

// lstat is used so that a link at the path fails S_ISREG instead of being judged by its target.
// The permission bits, setuid and sticky included, must be exactly 0600.
void expectPrivateRegularFile(const std::string& path) {
    struct stat status;
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
}

std::int64_t secondsOf(const std::string& dump) {
    std::smatch match;
    // Returns -1 for a name that is not a dump; otherwise it returns the ten-digit second.
    return std::regex_match(dump, match, kDumpPattern) ? std::stoll(match[1]) : -1;
}

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Each byte becomes two lowercase digits, high nibble first, so bytes 0x0a 0xff give "0aff", the
// same form readelf prints.
std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0xF]);
    }
    return hex;
}

// The GNU build-id of an ELF file as readelf prints it.
std::string buildIdOf(const std::string& file) {
    // Runs readelf -n on the file; the result is empty when the output has no "Build ID:" line.
    const auto run = qo::platform::runHiddenCapturingOutput("/usr/bin/readelf", {"-n", file}, 30s);
    std::smatch match;
    static const std::regex pattern(R"(Build ID: ([0-9a-f]+))");
    return std::regex_search(run.output, match, pattern) ? match[1].str() : std::string();
}

struct CrashKind {
    const char* kind;
    int signal;
};

// Each kind gets its own empty folder and a limit of 3. The single file must have no _N suffix and
// a second within the run, and it must be 0600. Its exception code must equal the signal number
// and its only thread must be the one that faulted.
TEST(CrashDump, EveryCrashSignalLeavesOneDumpAndTheProcessStillDiesOfIt) {
    static const CrashKind kinds[] = {
        {"segv", SIGSEGV},
        {"abort", SIGABRT},
        {"bus", SIGBUS},
        {"fpe", SIGFPE},
        {"ill", SIGILL},
        {"trap", SIGTRAP},
        // On the alternate stacks: of the main thread, and of a thread that
        // asked for one.
        {"overflow", SIGSEGV},
        {"thread-overflow", SIGSEGV},
    };
    for (const auto& crash : kinds) {
        SCOPED_TRACE(crash.kind);
        const std::string folder = kelvane_test::makeTempFolder(std::string("kind-") + crash.kind);
        const std::int64_t before = now();
        EXPECT_TRUE(diedOf(runProbe({folder, kName, "3", "--kind", crash.kind}), crash.signal));
        const std::int64_t after = now();

        const auto names = namesIn(folder);
        ASSERT_EQ(names.size(), 1u);
        ASSERT_TRUE(std::regex_match(names[0], std::regex(R"(MZTKelvane\d{10}\.dmp)"))) << names[0];
        const std::int64_t seconds = secondsOf(names[0]);
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
        expectPrivateRegularFile(folder + "/" + names[0]);

        const MinidumpReader dump(kelvane_test::readFile(folder + "/" + names[0]));
        EXPECT_EQ(dump.timeStamp(), static_cast<std::uint32_t>(seconds));
        const auto exception = dump.exception();
        ASSERT_TRUE(exception.has_value());
        EXPECT_EQ(exception->code, static_cast<std::uint32_t>(crash.signal));
        const auto threads = dump.threads();
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_EQ(exception->threadId, threads[0].id);
    }
}

TEST(CrashDump, DumpHoldsTheCrashingThreadItsStackAndTheModules) {
    const std::string folder = kelvane_test::makeTempFolder("contents");
    const pid_t pid = startProbe({folder, kName, "3"});
    ASSERT_TRUE(diedOf(waitProbe(pid), SIGSEGV));
    const auto dumps = dumpsIn(folder);
    ASSERT_EQ(dumps.size(), 1u);
    const MinidumpReader dump(kelvane_test::readFile(folder + "/" + dumps[0]));

    // Stream type 7 is read as system information: the processor architecture at offset 0, the
    // platform id at offset 20, and at offset 24 the RVA of the OS version text.
    const auto system = dump.stream(7);
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(dump.u16(system->rva), 9u) << "x86-64";
    EXPECT_EQ(dump.u32(system->rva + 20), 0x8201u) << "Linux";
    EXPECT_EQ(dump.text(dump.u32(system->rva + 24)).rfind("Linux ", 0), 0u);

    // The process id is read from offset 8 of stream type 15.
    const auto misc = dump.stream(15);
    ASSERT_TRUE(misc.has_value());
    EXPECT_EQ(dump.u32(misc->rva + 8), static_cast<std::uint32_t>(pid));

    const auto exception = dump.exception();
    ASSERT_TRUE(exception.has_value());
    EXPECT_EQ(exception->address, kProbeFaultAddress);
    EXPECT_EQ(exception->flags, static_cast<std::uint32_t>(SEGV_MAPERR));

    const auto threads = dump.threads();
    ASSERT_EQ(threads.size(), 1u);
    const auto& thread = threads[0];
    // The exception and the thread point at the same context bytes in the file.
    EXPECT_EQ(exception->context.rva, thread.context.rva);
    ASSERT_EQ(thread.context.size, 1232u);
    // The flags word of the 1232-byte context must equal this exact value.
    EXPECT_EQ(dump.u32(thread.context.rva + forensic_test::kContextFlagsOffset), 0x0010000Fu);
    const std::uint64_t rip = dump.u64(thread.context.rva + forensic_test::kContextRipOffset);
    const std::uint64_t rsp = dump.u64(thread.context.rva + forensic_test::kContextRspOffset);

    // The stack from just below the stack pointer, also in the memory list.
    EXPECT_LE(thread.stackStart, rsp);
    EXPECT_LT(rsp, thread.stackStart + thread.stack.size);
    // The captured stack begins at most 128 bytes below rsp and contains it. For rsp 0x7ffc1000,
    // stackStart must lie between 0x7ffc0f80 and 0x7ffc1000.
    EXPECT_LE(rsp - thread.stackStart, 128u);
    const auto memory = dump.memory();
    // The memory list holds only the stack, and it shares its bytes with the thread entry at the
    // same RVA.
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory[0].start, thread.stackStart);
    EXPECT_EQ(memory[0].data.rva, thread.stack.rva);
    EXPECT_EQ(memory[0].data.size, thread.stack.size);

    // The probe itself, with its build-id, holds the crashing instruction.
    const std::string probe = fs::canonical(kProbe).string();
    // The module name must equal the probe's canonical path, with symlinks resolved.
    const auto modules = dump.modules();
    const auto found = std::find_if(modules.begin(), modules.end(),
                                    [&](const auto& module) { return module.name == probe; });
    ASSERT_NE(found, modules.end()) << "no module " << probe;
    EXPECT_GE(rip, found->base);
    EXPECT_LT(rip, found->base + found->size);
    // The CodeView record is a 4-byte signature followed by the build-id bytes, which must match
    // what readelf reports for the same file.
    ASSERT_GT(found->codeView.size(), 4u);
    EXPECT_EQ(found->codeView.substr(0, 4), "LEpB");
    const std::string buildId = buildIdOf(probe);
    ASSERT_FALSE(buildId.empty()) << "readelf shows no build-id for " << probe;
    EXPECT_EQ(hexOf(found->codeView.substr(4)), buildId);
    EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [](const auto& module) {
        return module.name.find("libc.so") != std::string::npos;
    }));
    // Each module name must begin with '/', so names such as "[stack]" and empty paths of
    // anonymous memory do not appear as modules.
    for (const auto& module : modules)
        EXPECT_EQ(module.name.front(), '/') << module.name;

    // A stream of this type must be present and must contain the probe's canonical path.
    const auto maps = dump.stream(0x47670009);
    ASSERT_TRUE(maps.has_value());
    EXPECT_NE(dump.bytes(maps->rva, maps->size).find(probe), std::string::npos);
}

// Only these two fixed lldb-14 locations are tried; an empty result makes the debugger test skip.
std::string findLldb() {
    for (const char* candidate : {"/usr/bin/lldb-14", "/usr/lib/llvm-14/bin/lldb"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

TEST(CrashDump, DebuggerShowsTheBacktraceOfTheCrash) {
    const std::string lldb = findLldb();
    if (lldb.empty())
        GTEST_SKIP() << "lldb-14 is not installed (apt-get install lldb-14)";
    const std::string folder = kelvane_test::makeTempFolder("debugger");
    ASSERT_TRUE(diedOf(runProbe({folder, kName, "3"}), SIGSEGV));
    const auto dumps = dumpsIn(folder);
    ASSERT_EQ(dumps.size(), 1u);

    // The binary and the dump path are quoted so that paths containing spaces survive lldb's
    // command parsing.
    const std::string target = "target create \"" + fs::canonical(kProbe).string() +
                               "\" --core \"" + folder + "/" + dumps[0] + "\"";
    // --batch ends lldb after the commands, and --no-lldbinit keeps the user's lldb settings out
    // of the run.
    const auto run = qo::platform::runHiddenCapturingOutput(
        lldb, {"--batch", "--no-lldbinit", "-o", target, "-o", "bt"}, 120s);
    ASSERT_TRUE(run.started) << run.output;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(run.output.find("SIGSEGV"), std::string::npos) << run.output;
    // The crashing function, and its caller: the stack in the dump is enough
    // to walk back.
    EXPECT_NE(run.output.find("crashHere"), std::string::npos) << run.output;
    // lldb prints frames as module`function, so "`main" matches the frame of main and not just any
    // text that contains "main".
    EXPECT_NE(run.output.find("`main"), std::string::npos) << run.output;
}

// Files that are not dumps of the name, whatever they look like.
void plantLookalikes(const std::string& folder) {
    // Each name misses kDumpPattern in exactly one way: wrong prefix, lowercase, nine or eleven
    // digits, an extra extension, a _0 or _10 suffix, or a non-digit. "link-target" is the target
    // of the link created below.
    for (const char* name :
         {"Other1600000000.dmp", "mztkelvane1600000000.dmp", "MZTKelvane160000000.dmp",
          "MZTKelvane16000000000.dmp", "MZTKelvane1600000000.dmp.old", "MZTKelvane1600000000_0.dmp",
          "MZTKelvane1600000000_10.dmp", "MZTKelvane160000000x.dmp", "link-target"})
        kelvane_test::writeFile(folder + "/" + name, "not a dump");
    // Named as the oldest dumps, but a folder and a link.
    fs::create_directory(folder + "/MZTKelvane1500000000.dmp");
    // This directory and the link below carry the oldest valid-looking seconds, so pruning by age
    // would reach them first if it ignored the file type.
    kelvane_test::writeFile(folder + "/MZTKelvane1500000000.dmp/inside", "x");
    fs::create_symlink("link-target", folder + "/MZTKelvane1500000001.dmp");
}

TEST(CrashDump, PruningKeepsTheNewestDumpsOfTheNameAndNothingElse) {
    struct Case {
        const char* label;
        const char* limit;
        std::vector<std::string> old;
        std::vector<std::string> kept;
    };
    const std::string a1 = dumpName(1600000001), a2 = dumpName(1600000002),
                      a2b = dumpName(1600000002, "_1"), a3 = dumpName(1600000003);
    // The limit counts the new dump. With limit 3, old a1, a2 and a3 leave a2, a3 and the new one.
    // With limit 2, a2b outranks a2 because it sorts after it. A limit of 0 behaves like 1, so
    // only the new dump stays.
    const Case cases[] = {
        {"three old dumps, limit 3", "3", {a1, a2, a3}, {a2, a3}},
        {"a second's later dump sorts after its first", "2", {a2b, a2, a1}, {a2b}},
        {"limit 1", "1", {a1, a2}, {}},
        {"limit 0 as limit 1", "0", {a1}, {}},
        {"fewer than the limit", "5", {a1, a3}, {a1, a3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string folder = kelvane_test::makeTempFolder("prune");
        plantLookalikes(folder);
        // This snapshot is taken before the old dumps are written, so it lists only the
        // lookalikes.
        const auto lookalikes = namesIn(folder);
        for (const auto& name : c.old)
            kelvane_test::writeFile(folder + "/" + name, "old dump");
        const std::int64_t before = now();
        EXPECT_TRUE(diedOf(runProbe({folder, kName, c.limit}), SIGSEGV));

        const auto after = namesIn(folder);
        const std::set<std::string> present(after.begin(), after.end());
        for (const auto& name : lookalikes)
            EXPECT_TRUE(present.count(name)) << name << " was deleted";
        EXPECT_TRUE(fs::is_symlink(folder + "/MZTKelvane1500000001.dmp"));
        EXPECT_EQ(kelvane_test::readFile(folder + "/link-target"), "not a dump");
        for (const auto& name : c.old) {
            const bool kept = std::count(c.kept.begin(), c.kept.end(), name) > 0;
            EXPECT_EQ(present.count(name) > 0, kept) << name;
        }
        std::vector<std::string> fresh;
        // A dump whose second is not earlier than the start of the run is the one this crash
        // wrote.
        for (const auto& name : after)
            if (std::regex_match(name, kDumpPattern) && secondsOf(name) >= before)
                fresh.push_back(name);
        EXPECT_EQ(fresh.size(), 1u);
        // The total must be the lookalikes, the kept old dumps and exactly one new dump.
        EXPECT_EQ(after.size(), lookalikes.size() + c.kept.size() + 1);
    }
}

TEST(CrashDump, WithoutTheFolderThereIsNoDumpAndTheProcessStillDies) {
    const std::string parent = kelvane_test::makeTempFolder("no-folder");
    const std::string folder = parent + "/dumps";
    EXPECT_TRUE(diedOf(runProbe({folder, kName, "3"}), SIGSEGV));
    // A missing folder is not created, and nothing else appears in its parent.
    EXPECT_FALSE(kelvane_test::pathExists(folder)) << "the dump folder was created";
    EXPECT_TRUE(namesIn(parent).empty());
}

TEST(CrashDump, LinkAtTheDumpNameIsNotFollowed) {
    for (const bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists ? "link to a file" : "dangling link");
        const std::string folder = kelvane_test::makeTempFolder("links");
        const std::string victim = kelvane_test::makeTempFolder("victim") + "/file";
        if (targetExists)
            kelvane_test::writeFile(victim, "keep");
        // Every name the crash may take in the next half minute.
        const std::int64_t before = now();
        std::vector<std::string> links;
        // This makes 31 links, one for each second from before - 1 to before + 29, so every plain
        // name the crash could use is already taken by a link.
        for (std::int64_t second = before - 1; second < before + 30; ++second) {
            links.push_back(dumpName(second));
            fs::create_symlink(victim, folder + "/" + links.back());
        }
        EXPECT_TRUE(diedOf(runProbe({folder, kName, "3"}), SIGSEGV));

        // An existing target must keep its contents, and a dangling target must not be created
        // through the link.
        if (targetExists)
            EXPECT_EQ(kelvane_test::readFile(victim), "keep");
        else
            EXPECT_FALSE(kelvane_test::pathExists(victim)) << "created through the link";
        for (const auto& link : links)
            EXPECT_TRUE(fs::is_symlink(folder + "/" + link)) << link;
        std::vector<std::string> regular;
        for (const auto& name : namesIn(folder))
            if (!fs::is_symlink(folder + "/" + name))
                regular.push_back(name);
        // The one real file has to take the _1 name, because the plain name of its second is a
        // link.
        ASSERT_EQ(regular.size(), 1u);
        EXPECT_TRUE(std::regex_match(regular[0], std::regex(R"(MZTKelvane\d{10}_1\.dmp)")))
            << regular[0];
        EXPECT_GE(secondsOf(regular[0]), before);
        expectPrivateRegularFile(folder + "/" + regular[0]);
    }
}

TEST(CrashDump, OldDumpThatCannotBeDeletedDoesNotStopTheDump) {
    const std::string folder = kelvane_test::makeTempFolder("undeletable");
    const std::vector<std::string> old = {dumpName(1600000001), dumpName(1600000002),
                                          dumpName(1600000003)};
    for (const auto& name : old)
        kelvane_test::writeFile(folder + "/" + name, "old dump", 0400);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(diedOf(runProbe({folder, kName, "3", "--deny-unlink"}, 60s), SIGSEGV));
    const auto took = std::chrono::steady_clock::now() - started;

    const auto dumps = dumpsIn(folder);
    ASSERT_EQ(dumps.size(), 4u);
    for (const auto& name : old)
        EXPECT_TRUE(std::count(dumps.begin(), dumps.end(), name)) << name;
    // Sorted by name, the new dump comes last because its second is later than 1600000003.
    expectPrivateRegularFile(folder + "/" + dumps.back());
    // The failed deletion was tried twice more, two seconds apart.
    EXPECT_GE(took, 4s);
}

TEST(CrashDump, TwoCrashesInOneSecondLeaveTwoDumps) {
    const std::string folder = kelvane_test::makeTempFolder("same-second");
    // Both probes receive the same second through --at, two seconds ahead, so that both can be
    // started before it arrives.
    const std::int64_t second = now() + 2;
    const std::string at = std::to_string(second);
    const pid_t first = startProbe({folder, kName, "3", "--at", at});
    const pid_t other = startProbe({folder, kName, "3", "--at", at});
    EXPECT_TRUE(diedOf(waitProbe(first), SIGSEGV));
    EXPECT_TRUE(diedOf(waitProbe(other), SIGSEGV));

    const auto dumps = dumpsIn(folder);
    // One probe gets the plain name and the other gets _1; both files must parse.
    EXPECT_EQ(dumps, (std::vector<std::string>{dumpName(second), dumpName(second, "_1")}));
    for (const auto& dump : dumps)
        EXPECT_NO_THROW(MinidumpReader(kelvane_test::readFile(folder + "/" + dump))) << dump;
}

TEST(CrashDump, ThreadsCrashingAtOnceLeaveOneDumpAndHandlersRunOnceLastAddedFirst) {
    // The crash race is run three times because a single run may not bring out a conflict.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string folder = kelvane_test::makeTempFolder("threads");
        const std::string marker = kelvane_test::makeTempFolder("marker") + "/marker";
        EXPECT_TRUE(diedOf(
            runProbe({folder, kName, "3", "--threads", "2", "--marker", marker}, 90s), SIGSEGV));
        const auto dumps = dumpsIn(folder);
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_NO_THROW(MinidumpReader(kelvane_test::readFile(folder + "/" + dumps[0])));
        // The marker must contain exactly these two lines in this order, each written once.
        EXPECT_EQ(kelvane_test::readFile(marker), "handler\ncallback 11\n");
    }
}

TEST(CrashDumpCallBack, RefusesNamesThatAreNoFileNameAndAnEmptyFolder) {
    namespace forensic = qo::platform::forensic;
    const std::string folder = kelvane_test::makeTempFolder("refused");
    // The rejected names are: empty, one with "..", one containing a slash, and one of 250
    // characters.
    for (const std::string& name :
         {std::string(), std::string("../MZTKelvane"), std::string("a/b"), std::string(250, 'x')}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(forensic::CrashDumpCallBack(folder, name, 3), std::invalid_argument);
    }
    // An empty folder string is rejected as well.
    EXPECT_THROW(forensic::CrashDumpCallBack("", kName, 3), std::invalid_argument);
}

TEST(CrashDumpCallBack, OutsideACrashDumpsTheCallingThreadWithoutAnException) {
    namespace forensic = qo::platform::forensic;
    const std::string folder = kelvane_test::makeTempFolder("no-crash");
    forensic::CrashDumpCallBack callBack(folder, kName, 3);
    // Called with nullptr outside a crash, handle writes a dump of the calling thread. That dump
    // has no exception stream, its thread id is gettid(), its stack is not empty, and it lists at
    // least one module.
    ASSERT_TRUE(callBack.handle(nullptr));
    const auto dumps = dumpsIn(folder);
    ASSERT_EQ(dumps.size(), 1u);
    const MinidumpReader dump(kelvane_test::readFile(folder + "/" + dumps[0]));
    EXPECT_FALSE(dump.exception().has_value());
    const auto threads = dump.threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].id, static_cast<std::uint32_t>(::gettid()));
    EXPECT_GT(threads[0].stack.size, 0u);
    EXPECT_FALSE(dump.modules().empty());
}

} // namespace
