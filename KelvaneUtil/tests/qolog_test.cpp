// The log facility: the ini reader, starting the log, the line format, the
// dated file names and rotation by size.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kelvane/log.h"
#include "kelvane/qolog.h"
#include "kelvane/tools.h"
#include "kelvane_test/isolated_environment.h"
#include "log_files.h"
#include "platform/folders.h"
#include "platform/log_sink.h"

using namespace kelvane_test;
using namespace util_test;

namespace {

// The line prefix every tagged writer produces: local date and time with milliseconds, the level
// tag, then two five-digit numbers that the full-format test matches to the process id and thread
// id. Warnings and errors also carry [DEBUG] here; their severity shows only in the
// [Module][Severity] tag of the body.
const char* const kLinePrefixPattern =
    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[DEBUG\] \[\d{5}-\d{5}\] )";

// Resets QoLog's process-wide state around every test and gives each test a
// private folder for its ini and log files.
class LogTest : public ::testing::Test {
protected:
    // The reset runs first so that logging left on by an earlier failed test cannot leak into this
    // one. Each test then gets a fresh folder under the isolated root.
    void SetUp() override {
        resetLogging();
        dir_ = makeTempFolder("log");
    }
    // The placed ini files are deleted because they sit in shared folders that later tests search,
    // such as the user temp folder and home. The per-test log folder itself is left for the
    // environment's final removal.
    void TearDown() override {
        resetLogging();
        for (const std::string& path : placedFiles_)
            std::remove(path.c_str());
    }

    // The three resets cover the enabled flag read by the tagged writers, QoLog's initialised
    // state and its rotation index, so every test starts from the uninitialised state that
    // QoLogInit and setLog expect.
    static void resetLogging() {
        clearLogEnabled();
        QoLogReset();
        QoLogResetRotationIndex();
    }

    // An ini file in one of the searched folders, removed after the test.
    std::string placeIni(const std::string& folder, const std::string& name,
                         const std::string& content) {
        // The path is recorded before the test can fail, so TearDown removes the file even after
        // an ASSERT has ended the test.
        std::string path = folder + "/" + name;
        writeFile(path, content);
        placedFiles_.push_back(path);
        return path;
    }

    // Builds an ini for section [MZTKelvane]. For example, iniFor("/t/x.log", 5) gives
    // "[MZTKelvane]\nLog File=/t/x.log\nLog Level=5\n". Log MaxSize is added only for a positive
    // size, so the default of 0 leaves rotation settings out entirely.
    std::string iniFor(const std::string& logPath, int level, int maxSize = 0) const {
        std::string text =
            "[MZTKelvane]\nLog File=" + logPath + "\nLog Level=" + std::to_string(level) + "\n";
        if (maxSize > 0)
            text += "Log MaxSize=" + std::to_string(maxSize) + "\n";
        return text;
    }

    // Starts the tagged writers with a log in the test's folder.
    std::string startLog(const std::string& module) {
        // The ini goes into the user temp folder, which setLog searches, with level 5 so that
        // every writer's lines are kept. The returned path is the dated file for rotation index 0,
        // not logPath itself.
        std::string logPath = dir_ + "/kelvane.log";
        placeIni(qo::platform::userTempFolder(), "MZTKelvane.ini", iniFor(logPath, 5));
        EXPECT_TRUE(setLog(module.c_str()));
        return todaysLogFile(logPath, 0);
    }

    std::string dir_;
    std::vector<std::string> placedFiles_;
};

// ---- The ini reader ----------------------------------------------------------

struct IniCase {
    // Section and key are passed as given; the comparisons below show that both match
    // case-insensitively.
    const char* section;
    const char* key;
    // The buffer size handed to the reader, which also caps how much of each line is read.
    int capacity;
    int code;
    // Only compared when the expected code is QOLOG_INI_OK.
    std::string value;
};

// Gives gtest a readable name for the parameter in failure messages in place of a byte dump.
void PrintTo(const IniCase& c, std::ostream* os) {
    *os << "[" << c.section << "] " << c.key << " capacity " << c.capacity;
}

class IniReaderTest : public ::testing::TestWithParam<IniCase> {
protected:
    // The file is written once, by a function-local static lambda, and shared by every
    // parameterised case. Its lines cover comments, a padded lower-case section header, a
    // commented-out duplicate key, a space before '=', quoted values, CRLF, an indented key, an
    // empty value, a 200-character value and a following section.
    static std::string iniPath() {
        static const std::string path = [] {
            std::string folder = makeTempFolder("ini");
            std::string file = folder + "/settings.ini";
            writeFile(file, "; settings for tests\n"
                            "[Other]\n"
                            "Log Level=9\n"
                            "[  mztkelvane  ]  \n"
                            ";Log Level=7\n"
                            "Log Level=5\n"
                            "Log File = /spaced/before/equals.log\n"
                            "Quoted=\"/tmp/with space.log\"\n"
                            "Single=  'x y'  \n"
                            "Unbalanced=\"abc\n"
                            "Lead=   keep\n"
                            "Windows=v\r\n"
                            " Indented=1\n"
                            "Empty=\n"
                            "Long=" +
                                std::string(200, 'p') +
                                "\n"
                                "[Next]\n"
                                "After=1\n");
            return file;
        }();
        return path;
    }
};

TEST_P(IniReaderTest, ReadsKeyOfSection) {
    const IniCase& c = GetParam();
    // Filling the buffer with 'X' shows whether the reader really wrote a terminator, for example
    // for the Empty case whose expected value is "".
    std::vector<char> out(static_cast<std::size_t>(c.capacity), 'X');
    int code = QoLogReadIniValue(c.section, c.key, out.data(), c.capacity, iniPath().c_str());
    EXPECT_EQ(code, c.code);
    if (c.code == QOLOG_INI_OK) {
        EXPECT_EQ(std::string(out.data()), c.value);
    }
}

// The results fix the reader's rules. Section names are trimmed and matched case-insensitively. A
// key must start its line and be followed directly by '='. A matched pair of quotes is removed
// together with the spaces around it, while an unquoted value keeps its leading spaces. A trailing
// CR is dropped, and the search ends at the next section. For Long, 127 characters are read: 127
// minus the 5 of "Long=" leaves 122.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReaderTest,
    ::testing::Values(IniCase{"MZTKelvane", "Log Level", 16, QOLOG_INI_OK, "5"},
                      IniCase{"MZTKELVANE", "log level", 16, QOLOG_INI_OK, "5"},
                      IniCase{"Other", "Log Level", 16, QOLOG_INI_OK, "9"},
                      IniCase{"MZTKelvane", "Log File", 128, QOLOG_INI_NO_KEY, ""},
                      IniCase{"MZTKelvane", "Quoted", 128, QOLOG_INI_OK, "/tmp/with space.log"},
                      IniCase{"MZTKelvane", "Single", 128, QOLOG_INI_OK, "x y"},
                      IniCase{"MZTKelvane", "Unbalanced", 128, QOLOG_INI_OK, "\"abc"},
                      IniCase{"MZTKelvane", "Lead", 128, QOLOG_INI_OK, "   keep"},
                      IniCase{"MZTKelvane", "Windows", 128, QOLOG_INI_OK, "v"},
                      IniCase{"MZTKelvane", "Indented", 128, QOLOG_INI_NO_KEY, ""},
                      IniCase{"MZTKelvane", "Empty", 128, QOLOG_INI_OK, ""},
                      // Lines are read with at most capacity - 1 characters.
                      IniCase{"MZTKelvane", "Long", 128, QOLOG_INI_OK, std::string(122, 'p')},
                      IniCase{"MZTKelvane", "After", 16, QOLOG_INI_NO_KEY, ""},
                      IniCase{"Next", "After", 16, QOLOG_INI_OK, "1"},
                      IniCase{"Missing", "Log Level", 16, QOLOG_INI_NO_SECTION, ""}));

// A null key, a null output buffer and a capacity of 1, which leaves room only for the terminator,
// all report QOLOG_INI_NO_KEY. Only a missing file reports QOLOG_INI_NO_FILE.
TEST(IniReader, MissingFileAndUnusableArguments) {
    char out[16];
    std::string missing = makeTempFolder("ini") + "/absent.ini";
    EXPECT_EQ(QoLogReadIniValue("MZTKelvane", "Log Level", out, sizeof out, missing.c_str()),
              QOLOG_INI_NO_FILE);
    std::string file = makeTempFolder("ini") + "/a.ini";
    writeFile(file, "[MZTKelvane]\nLog Level=5\n");
    EXPECT_EQ(QoLogReadIniValue("MZTKelvane", nullptr, out, sizeof out, file.c_str()),
              QOLOG_INI_NO_KEY);
    EXPECT_EQ(QoLogReadIniValue("MZTKelvane", "Log Level", nullptr, 16, file.c_str()),
              QOLOG_INI_NO_KEY);
    EXPECT_EQ(QoLogReadIniValue("MZTKelvane", "Log Level", out, 1, file.c_str()), QOLOG_INI_NO_KEY);
}

TEST(IniReader, LongLineIsCutAndItsRestReadAsAFurtherLine) {
    // The rest of a cut line is a line of its own: a key hidden in it is found.
    std::string file = makeTempFolder("ini") + "/cut.ini";
    // "Note=" plus 122 characters is 127, exactly capacity - 1 for the 128-byte buffer. The first
    // read therefore stops right before "Log Level=4", which then begins a line of its own and
    // matches.
    writeFile(file, "[MZTKelvane]\nNote=" + std::string(122, 'n') + "Log Level=4\n");
    char out[128];
    ASSERT_EQ(QoLogReadIniValue("MZTKelvane", "Log Level", out, sizeof out, file.c_str()),
              QOLOG_INI_OK);
    EXPECT_STREQ(out, "4");
}

// ---- Starting the log ----------------------------------------------------------

TEST_F(LogTest, SetLogWithoutIniWritesNothingThenFindsIniInUserTempFolder) {
    // If an ini is already installed in the program or system folder, setLog would find it and the
    // opening "no log" expectations could not hold, so the test is skipped.
    for (const std::string& folder :
         {qo::platform::programFolder(), qo::platform::systemSettingsFolder()}) {
        if (isFilePresent((folder + "/MZTKelvane.ini").c_str()))
            GTEST_SKIP() << "a log settings file is installed in " << folder;
    }
    std::string temp = getUserTempPath();
    ASSERT_FALSE(temp.empty());
    // A snapshot of the temp folder's entries. After the failed setLog and a write, the count must
    // be the same, so nothing at all is created there while logging is off.
    auto before = std::vector<std::filesystem::path>(std::filesystem::directory_iterator(temp),
                                                     std::filesystem::directory_iterator());

    EXPECT_FALSE(setLog("TestModule"));
    EXPECT_FALSE(isLogEnabled());
    EXPECT_EQ(QoLogLevel(), 0);
    logNormal("Should not appear: ", "anywhere");
    auto after = std::vector<std::filesystem::path>(std::filesystem::directory_iterator(temp),
                                                    std::filesystem::directory_iterator());
    EXPECT_EQ(before.size(), after.size());

    std::string logPath = dir_ + "/kelvane.log";
    std::string ini =
        placeIni(qo::platform::userTempFolder(), "MZTKelvane.ini", iniFor(logPath, 5));
    // The four expected lines are the Log Enable line naming the ini, the compile-time line from
    // setLog, the "Log state: Enable" line and the probe. The probe is still tagged TestModule,
    // which proves the second setLog kept the first module name.
    ASSERT_TRUE(setLog("TestModule"));
    EXPECT_TRUE(isLogEnabled());
    // Once on, a further start changes nothing, not even the prefix.
    EXPECT_TRUE(setLog("OtherModule"));
    logNormal("Probe: ", "after");

    std::vector<std::string> lines = readLines(todaysLogFile(logPath, 0));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("Log Enable '" + ini + "'"), std::string::npos);
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(log\.cpp \d+ setLog Compile Time : )")))
        << lines[1];
    EXPECT_NE(lines[2].find("[TestModule][Normal] Log state: Enable"), std::string::npos);
    EXPECT_NE(lines[3].find("[TestModule][Normal] Probe: after"), std::string::npos);
}

// The skip checks only /etc, because an ini installed there is found before the one placed in
// home.
TEST_F(LogTest, IniInHomeIsNotFoundBySetLogButByBareNameSearch) {
    // setLog looks only in the program folder, /etc and the temporary folder;
    // its fallback, QoLogInit's bare-name search, covers $HOME.
    std::string logPath = dir_ + "/home.log";
    std::string ini = placeIni(qo::platform::homeFolder(), "MZTKelvane.ini", iniFor(logPath, 5));
    if (isFilePresent((qo::platform::systemSettingsFolder() + "/MZTKelvane.ini").c_str()))
        GTEST_SKIP() << "a log settings file is installed in /etc";
    EXPECT_TRUE(setLog("HomeModule"));
    std::vector<std::string> lines = readLines(todaysLogFile(logPath, 0));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Log Enable '" + ini + "'"), std::string::npos);
}

// At level 3 only the Log Enable line, written with the [WARN ] tag, survives. Because logError
// lines carry [DEBUG] like every tagged writer, level 3 drops them together with the normal lines.
TEST_F(LogTest, LevelThreeKeepsOnlyTheLogEnableLine) {
    std::string logPath = dir_ + "/level3.log";
    placeIni(qo::platform::userTempFolder(), "MZTKelvane.ini", iniFor(logPath, 3));
    EXPECT_TRUE(setLog("Quiet"));
    logNormal("Hidden: ", "normal");
    logError("Hidden: ", "error");
    std::vector<std::string> lines = readLines(todaysLogFile(logPath, 0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(.* \[WARN \] \[\d{5}-\d{5}\] Log Enable '.*MZTKelvane\.ini')")))
        << lines[0];
}

// inHome and inTemp choose where QoLogTest.ini is placed. expected is QoLogInit's return value: 0
// on success or an ini error code.
struct BareNameCase {
    const char* label;
    bool inHome;
    bool inTemp;
    int expected;
};

void PrintTo(const BareNameCase& c, std::ostream* os) {
    *os << c.label;
}

class BareNameSearchTest : public LogTest, public ::testing::WithParamInterface<BareNameCase> {};

// A bare file name makes QoLogInit search /etc, then home, then the temp folder. The test is
// skipped if /etc already holds the file. After a success the level is read as 5, a second
// QoLogInit returns -1, and the dated file exists. When no file is found, the level stays 0.
TEST_P(BareNameSearchTest, SearchesEtcThenHomeThenTemporaryFolder) {
    const BareNameCase& c = GetParam();
    if (isFilePresent((qo::platform::systemSettingsFolder() + "/QoLogTest.ini").c_str()))
        GTEST_SKIP();
    std::string logPath = dir_ + "/bare.log";
    std::string ini = "[MZTNQD]\nLog File=" + logPath + "\nLog Level=5\n";
    if (c.inHome)
        placeIni(qo::platform::homeFolder(), "QoLogTest.ini", ini);
    if (c.inTemp)
        placeIni(qo::platform::userTempFolder(), "QoLogTest.ini", ini);
    EXPECT_EQ(QoLogInit("MZTNQD", "QoLogTest.ini"), c.expected);
    if (c.expected == 0) {
        EXPECT_EQ(QoLogLevel(), 5);
        EXPECT_EQ(QoLogInit("MZTNQD", "QoLogTest.ini"), -1);
        EXPECT_TRUE(pathExists(todaysLogFile(logPath, 0)));
    } else {
        EXPECT_EQ(QoLogLevel(), 0);
    }
}

// The name generator turns the label into the test name suffix, for example .../Home, in place of
// a numeric index.
INSTANTIATE_TEST_SUITE_P(
    Cases, BareNameSearchTest,
    ::testing::Values(BareNameCase{"Home", true, false, 0}, BareNameCase{"Temp", false, true, 0},
                      BareNameCase{"Nowhere", false, false, QOLOG_INI_NO_FILE}),
    [](const auto& info) { return std::string(info.param.label); });

// A missing Log Level makes QoLogInit return QOLOG_INI_NO_KEY and leaves the level at 0.
// QoLogPrint then returns -2.
TEST_F(LogTest, IniWithoutLevelLeavesLoggingOff) {
    std::string ini = placeIni(dir_, "nolevel.ini", "[MZTKelvane]\nLog File=" + dir_ + "/x.log\n");
    EXPECT_EQ(QoLogInit("MZTKelvane", ini.c_str()), QOLOG_INI_NO_KEY);
    EXPECT_EQ(QoLogLevel(), 0);
    EXPECT_EQ(QoLogPrint(5, nullptr, "%s", "dropped"), -2);
    // Not initialised: a further start may still succeed.
    std::string good = placeIni(dir_, "good.ini", iniFor(dir_ + "/x.log", 5));
    // Because the failed start left QoLog uninitialised, this call returns 0 instead of the -1
    // that a second start after a success gives.
    EXPECT_EQ(QoLogInit("MZTKelvane", good.c_str()), 0);
}

// ---- Lines -------------------------------------------------------------------------

TEST_F(LogTest, TaggedLineHasTheWholeFormat) {
    std::string file = startLog("MZTKelvane");
    std::vector<std::string> lines = readLines(file);
    ASSERT_FALSE(lines.empty());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        lines.back(), match,
        std::regex(
            R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[DEBUG\] \[(\d{5})-(\d{5})\] \[MZTKelvane\]\[Normal\] Log state: Enable)")))
        << lines.back();
    // Both ids are printed modulo 100000, so a pid of 1234567 appears as 34567.
    EXPECT_EQ(std::stoul(match[1]), static_cast<unsigned long>(getpid()) % 100000);
    EXPECT_EQ(std::stoul(match[2]), static_cast<unsigned long>(gettid()) % 100000);
}

TEST_F(LogTest, WritersTagTheirLines) {
    std::string file = startLog("Mod");
    logNormalInt("Count: ", -42);
    logWarning("Careful: ", "here");
    logWarningInt("Code: ", 61016);
    logError("Failed: ", "badly");
    logErrorInt("Error: ", 5);
    // Null prefix and text still write a line, with an empty body after the tag.
    logNormal(nullptr, nullptr);
    // Wide text is written as UTF-8.
    logNormalWide("Wide: ", u"h\u00e9llo \u20ac");
    // Raw lines and the separator of 79 '=' get the time prefix but no [Module][Severity] tag.
    logRawLine("*****Kelvane*****");
    logSeparatorLine();
    // Format specifiers inside the text are written literally.
    logNormal("Percent: ", "%s %d %n");
    // Only the file name after the last '/' is kept. reportMemoryFailure below does the same after
    // '\\' and writes two lines.
    reportNullParameter("inputThing", "/src/deep/tools_text.cpp", 77);
    reportMemoryFailure("C:\\src\\json_map.cpp", 12);

    std::vector<std::string> lines = readLines(file);
    std::vector<std::string> expected = {
        "[Mod][Normal] Count: -42",
        "[Mod][Warning] Careful: here",
        "[Mod][Warning] Code: 61016",
        "[Mod][Error] Failed: badly",
        "[Mod][Error] Error: 5",
        "[Mod][Normal] ",
        "[Mod][Normal] Wide: h\xc3\xa9llo \xe2\x82\xac",
        "*****Kelvane*****",
        std::string(79, '='),
        "[Mod][Normal] Percent: %s %d %n",
        "[Mod][Warning] Parameter inputThing is null at tools_text.cpp 77",
        "[Mod][Error] Memory allocate fail at file: json_map.cpp",
        "[Mod][Error] Memory allocate fail at line: 12",
    };
    ASSERT_GE(lines.size(), expected.size());
    // Only the last lines are compared, because startLog's own lines come before them.
    std::size_t first = lines.size() - expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(
            std::regex_match(lines[first + i], std::regex(kLinePrefixPattern + std::string(".*"))))
            << lines[first + i];
        // The search starts at 31 to pass the "] " that closes [DEBUG]: 23 characters of date and
        // time, then " [DEBUG]" ends at index 30. The next "] " closes the ids at 44, so the body
        // starts at 46.
        std::string body = lines[first + i].substr(lines[first + i].find("] ", 31) + 2);
        EXPECT_EQ(body, expected[i]);
    }
}

TEST_F(LogTest, PlatformLinesReachTheLogWithTheirLevelAndBothParts) {
    std::string file = startLog("Mod");
    // platformLog's three levels map to the Normal, Warning and Error tags. Like logNormal, a null
    // second part gives an empty remainder.
    qo::platform::platformLog(qo::platform::LogLevel::Normal, "Platform: ", "normal");
    qo::platform::platformLog(qo::platform::LogLevel::Warning, "Platform: ", "warning");
    qo::platform::platformLog(qo::platform::LogLevel::Error, "Platform: ", nullptr);

    std::vector<std::string> lines = readLines(file);
    const std::vector<std::string> expected = {
        "[Mod][Normal] Platform: normal",
        "[Mod][Warning] Platform: warning",
        "[Mod][Error] Platform: ",
    };
    ASSERT_GE(lines.size(), expected.size());
    const std::size_t first = lines.size() - expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[first + i].substr(lines[first + i].find("] ", 31) + 2), expected[i]);
}

TEST_F(LogTest, ClearingTheFlagSilencesWritersAndResetAllowsARestart) {
    std::string file = startLog("Toggle");
    logNormal("Log state: ", "Disable");
    // Clearing the flag and resetting QoLog stops the tagged writers, so "Silent" must not reach
    // the file.
    clearLogEnabled();
    QoLogReset();
    QoLogReopenMutex();
    logNormal("Silent: ", "yes");
    EXPECT_EQ(readLines(file).back().find("Silent"), std::string::npos);
    // After the reset, setLog can start again. It appends to the same dated file, because the date
    // is unchanged and the rotation index was not reset.
    EXPECT_TRUE(setLog("Toggle"));
    logNormal("Back: ", "again");
    EXPECT_NE(readLines(file).back().find("[Toggle][Normal] Back: again"), std::string::npos);
}

TEST_F(LogTest, HexDumpLine) {
    std::string file = startLog("Hex");
    const unsigned char bytes[] = {0x00, 0xAB, 0x1F};
    // A hex dump line carries the file, line, function, label and byte count, followed by the
    // bytes as upper-case hex. Zero bytes with a null pointer still write the line, ending in "0
    // ".
    QoLogHexDump(5, "sign.cpp", 120, "signData", "digest", bytes, 3);
    QoLogHexDump(5, "sign.cpp", 121, "signData", "empty", nullptr, 0);
    std::vector<std::string> lines = readLines(file);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].ends_with("] sign.cpp 120 signData digest 3 00AB1F"));
    EXPECT_TRUE(lines.back().ends_with("] sign.cpp 121 signData empty 0 "));
}

// Four threads each write 50 lines of 200 identical letters. The backreference \1{199} requires
// all 200 characters of a line to be one letter, so any mixing of two writers inside a line fails
// the match. The count check, before + 200, catches lost or split lines.
TEST_F(LogTest, LinesOfConcurrentWritersNeverInterleave) {
    std::string file = startLog("Threads");
    std::size_t before = readLines(file).size();
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string text(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                logNormal("Line: ", text.c_str());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), before + kThreads * kLines);
    std::regex shape(kLinePrefixPattern +
                     std::string(R"(\[Threads\]\[Normal\] Line: ([a-d])\1{199})"));
    for (std::size_t i = before; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
}

TEST_F(LogTest, HolderOfTheLogMutexCanStillWrite) {
    std::string file = startLog("Holder");
    // The same thread holds the log mutex while writing; the write must still reach the file and
    // must not block.
    QoLogLockMutex();
    logNormal("Inside: ", "held");
    QoLogUnlockMutex();
    EXPECT_NE(readLines(file).back().find("Inside: held"), std::string::npos);
}

TEST_F(LogTest, LogFileIsPrivateToTheUser) {
    std::string file = startLog("Mode");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Only the owner may read and write the log; the group and others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- File names and rotation --------------------------------------------------------

struct FileNameCase {
    std::string path;
    int index;
    std::string expected;
};

void PrintTo(const FileNameCase& c, std::ostream* os) {
    *os << c.path << " index " << c.index;
}

class FileNameTest : public ::testing::TestWithParam<FileNameCase> {};

TEST_P(FileNameTest, DatedName) {
    const FileNameCase& c = GetParam();
    char out[128];
    // A fixed date keeps the names predictable. The date goes before the last dot anywhere in the
    // path, even a dot in a folder name, and an index above 0 adds "_N" after the date. The long
    // path is cut to the 128-byte buffer: "/" plus 126 x's is 127 characters.
    QoLogChooseFileName(c.path.c_str(), c.index, 2023, 11, 7, out, sizeof out);
    EXPECT_EQ(std::string(out), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileNameTest,
    ::testing::Values(FileNameCase{"/var/log/QoLog.log", 0, "/var/log/QoLog_20231107.log"},
                      FileNameCase{"/var/log/QoLog.log", 1, "/var/log/QoLog_20231107_1.log"},
                      FileNameCase{"/var/log/QoLog.log", 12, "/var/log/QoLog_20231107_12.log"},
                      FileNameCase{"/tmp/a.b/logfile", 0, "/tmp/a_20231107.b/logfile"},
                      FileNameCase{"/tmp/plain", 0, "/tmp/plain_20231107"},
                      FileNameCase{"/tmp/plain", 2, "/tmp/plain_20231107_2"},
                      FileNameCase{"/" + std::string(130, 'x') + ".log", 0,
                                   "/" + std::string(126, 'x')}));

// With Log MaxSize at 1000, a file of exactly 1000 bytes is still written to. At 1001 the base
// file is left untouched and the line goes to the file with index 1, which QoLogCurrentFile then
// reports.
TEST_F(LogTest, RotatesOnlyWhenTheFileIsLargerThanMaxSize) {
    std::string logPath = dir_ + "/rotate.log";
    std::string ini = placeIni(dir_, "rotate.ini", iniFor(logPath, 5, 1000));
    ASSERT_EQ(QoLogInit("MZTKelvane", ini.c_str()), 0);
    std::string base = todaysLogFile(logPath, 0);
    std::string next = todaysLogFile(logPath, 1);

    std::filesystem::resize_file(base, 1000);
    QoLogPrint(5, nullptr, "%s", "at the limit");
    EXPECT_FALSE(pathExists(next));
    EXPECT_TRUE(readFile(base).ends_with("at the limit\n"));

    std::filesystem::resize_file(base, 1001);
    QoLogPrint(5, nullptr, "%s", "past the limit");
    EXPECT_EQ(std::filesystem::file_size(base), 1001u);
    ASSERT_TRUE(pathExists(next));
    EXPECT_TRUE(readFile(next).ends_with("past the limit\n"));

    char current[128];
    EXPECT_GT(QoLogCurrentFile(current, sizeof current), 0);
    EXPECT_EQ(std::string(current), next);
}

// A path without a dot rotates to the date name with "_1" appended, once the file exceeds the size
// of 100.
TEST_F(LogTest, PathWithoutDotRotatesWithIndexSuffix) {
    std::string logPath = dir_ + "/plainlog";
    std::string ini = placeIni(dir_, "plain.ini", iniFor(logPath, 5, 100));
    ASSERT_EQ(QoLogInit("MZTKelvane", ini.c_str()), 0);
    std::filesystem::resize_file(todaysLogFile(logPath, 0), 101);
    QoLogPrint(5, nullptr, "%s", "second file");
    EXPECT_TRUE(readFile(todaysLogFile(logPath, 1)).ends_with("second file\n"));
}

TEST_F(LogTest, CurrentFileIsEmptyWhenNotInitialised) {
    char current[128] = "unchanged";
    // Before initialisation, QoLogCurrentFile returns 0 and still overwrites the buffer with an
    // empty string.
    EXPECT_EQ(QoLogCurrentFile(current, sizeof current), 0);
    EXPECT_STREQ(current, "");
}

} // namespace
