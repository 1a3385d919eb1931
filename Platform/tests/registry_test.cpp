/*
 * Exercises a registry kept in text hive files. Values of string, dword and binary type live under
 * backslash-separated keys in a CurrentUser and a LocalMachine hive. ClassesRoot is a view that
 * lays the user's Software\Classes over the machine's, and all writes through it go to the user.
 * The checks cover round trips, keys and names that ignore case, empty keys, deleting a subtree,
 * the merged class view, permissions on the machine hive, damaged files, rereading a changed file
 * and concurrent writers.
 */
#include "platform/registry.h"

#include "file_mode.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/folders.h"

#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qo::platform;
using kelvane_test::isolatedRoot;
using kelvane_test::readFile;
using kelvane_test::writeFile;
using platform_test::modeOf;

namespace {

// Compares only the field that belongs to the value's type, since the other fields carry no
// meaning for it; a type not listed compares unequal.
bool sameValue(const RegValue& a, const RegValue& b) {
    if (a.type != b.type)
        return false;
    switch (a.type) {
    case RegValue::Type::String:
        return a.text == b.text;
    case RegValue::Type::Dword:
        return a.number == b.number;
    case RegValue::Type::Binary:
        return a.bytes == b.bytes;
    }
    return false;
}

// Returns the value's text, or "<status N>" with the numeric status on failure, so a mismatch
// shows the status in the assertion message.
std::string getText(Hive hive, const std::string& key, const std::string& name) {
    RegValue v;
    RegStatus s = regGetValue(hive, key, name, v);
    if (s != RegStatus::Ok)
        return "<status " + std::to_string(static_cast<int>(s)) + ">";
    return v.text;
}

// Skips every name that starts with '.', which drops "." and ".." as well as hidden files; a
// missing folder gives an empty set.
std::set<std::string> folderEntries(const std::string& path) {
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Every test starts from empty hives.
class Registry : public ::testing::Test {
protected:
    // An unlink failure, such as a file that does not exist yet, is ignored.
    void SetUp() override {
        unlink(regHivePath(Hive::CurrentUser).c_str());
        unlink(regHivePath(Hive::LocalMachine).c_str());
    }
};

} // namespace

// The cases cover an empty value name and an empty string, and names and text with tabs, newlines,
// percent signs, backslashes and quotes. They also cover non-ASCII UTF-8 bytes, the dword extremes
// 0 and 0xFFFFFFFF, and empty and raw binary data. Each value must read back unchanged after a
// write.
TEST_F(Registry, EveryTypeRoundTripsThroughTheFile) {
    const struct {
        std::string name;
        RegValue value;
    } cases[] = {
        {"", RegValue::string("default value")},
        {"plain", RegValue::string("/usr/lib/MZT/adapter.so")},
        {"empty", RegValue::string("")},
        {"awkward name\twith %20 spaces",
         RegValue::string("line\nbreak\r %41 %% \\ \"q\" \x7f end ")},
        {"utf8", RegValue::string("\xc4\x8d"
                                  "e\xc5\xa1tina \xe4\xb8\xad\xe6\x96\x87")},
        {"zero", RegValue::dword(0)},
        {"max", RegValue::dword(0xFFFFFFFFu)},
        {"answer", RegValue::dword(42)},
        {"noBytes", RegValue::binary({})},
        {"bytes", RegValue::binary({0x00, 0x01, 0xff, '\n', ' ', '%', 0x80})},
    };
    const std::string key = "Software\\MZTKelvane\\Test";
    for (const auto& c : cases)
        ASSERT_EQ(regSetValue(Hive::CurrentUser, key, c.name, c.value), RegStatus::Ok) << c.name;
    for (const auto& c : cases) {
        RegValue read;
        ASSERT_EQ(regGetValue(Hive::CurrentUser, key, c.name, read), RegStatus::Ok) << c.name;
        EXPECT_TRUE(sameValue(read, c.value)) << c.name;
    }
    std::vector<std::string> names;
    for (const auto& c : cases)
        names.push_back(c.name);
    // Values list in creation order, so the list equals the case names in order.
    EXPECT_EQ(regListValues(Hive::CurrentUser, key), names);

    const std::string path = regHivePath(Hive::CurrentUser);
    // The user hive sits under the isolated root's config folder with mode 0600. After all the
    // writes, the folder must hold only the hive and its lock file.
    EXPECT_EQ(path, isolatedRoot() + "/config/MZTKelvane/registry");
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(folderEntries(isolatedRoot() + "/config/MZTKelvane"),
              (std::set<std::string>{"registry", "registry.lock"}))
        << "no temporary file may be left behind";

    // Changing a value's type replaces it in place.
    ASSERT_EQ(regSetValue(Hive::CurrentUser, key, "answer", RegValue::string("42")), RegStatus::Ok);
    EXPECT_EQ(getText(Hive::CurrentUser, key, "answer"), "42");
    // The retyped value keeps its place, so the list is unchanged.
    EXPECT_EQ(regListValues(Hive::CurrentUser, key), names);
}

// Later spellings reach the first-created key or value: ZETA overwrote Zeta with 3, yet Zeta, Beta
// and Software keep their first spelling. Subkeys list in creation order, so Beta comes before
// ALPHA.
TEST_F(Registry, KeysAndNamesCompareWithoutCaseAndKeepTheirFirstSpellingAndOrder) {
    ASSERT_EQ(regSetValue(Hive::CurrentUser, "Software\\MZT\\Beta", "Zeta", RegValue::dword(1)),
              RegStatus::Ok);
    ASSERT_EQ(regSetValue(Hive::CurrentUser, "software\\mzt\\ALPHA", "a", RegValue::dword(2)),
              RegStatus::Ok);
    ASSERT_EQ(regSetValue(Hive::CurrentUser, "SOFTWARE\\MZT\\beta", "ZETA", RegValue::dword(3)),
              RegStatus::Ok);

    RegValue v;
    ASSERT_EQ(regGetValue(Hive::CurrentUser, "software\\mzt\\BETA", "zeta", v), RegStatus::Ok);
    EXPECT_EQ(v.number, 3u);
    EXPECT_EQ(regListSubkeys(Hive::CurrentUser, "Software\\MZT"),
              (std::vector<std::string>{"Beta", "ALPHA"}));
    EXPECT_EQ(regListValues(Hive::CurrentUser, "Software\\MZT\\Beta"),
              (std::vector<std::string>{"Zeta"}));
    EXPECT_EQ(regListSubkeys(Hive::CurrentUser, ""), (std::vector<std::string>{"Software"}));
    // Leading, trailing and doubled backslashes are ignored, so this names Software\MZT.
    EXPECT_TRUE(regKeyExists(Hive::CurrentUser, "\\SOFTWARE\\\\mzt\\"));
    // Matching is on whole path parts and whole names: MZ does not match MZT, and Zet does not
    // match Zeta.
    EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "Software\\MZ"));
    EXPECT_EQ(regGetValue(Hive::CurrentUser, "Software\\MZT\\Beta", "Zet", v), RegStatus::NotFound);
    EXPECT_EQ(regGetValue(Hive::CurrentUser, "Software\\Nowhere", "x", v), RegStatus::NotFound);
    EXPECT_EQ(regGetValue(Hive::LocalMachine, "Software\\MZT\\Beta", "Zeta", v),
              RegStatus::NotFound)
        << "hives are separate";
}

// regCreateKey makes the key and its parent with no values, and deleting the last value leaves the
// key in place. Value names ignore case, so deleting "V" removes "v", and a second delete gives
// NotFound.
TEST_F(Registry, EmptyKeysExistAndOutliveTheirLastValue) {
    ASSERT_EQ(regCreateKey(Hive::CurrentUser, "Software\\Empty\\Leaf"), RegStatus::Ok);
    EXPECT_TRUE(regKeyExists(Hive::CurrentUser, "Software\\Empty\\Leaf"));
    EXPECT_TRUE(regKeyExists(Hive::CurrentUser, "Software\\Empty"));
    EXPECT_TRUE(regListValues(Hive::CurrentUser, "Software\\Empty\\Leaf").empty());

    ASSERT_EQ(regSetValue(Hive::CurrentUser, "Software\\Empty\\Leaf", "v", RegValue::dword(1)),
              RegStatus::Ok);
    EXPECT_EQ(regDeleteValue(Hive::CurrentUser, "Software\\Empty\\Leaf", "V"), RegStatus::Ok);
    EXPECT_EQ(regDeleteValue(Hive::CurrentUser, "Software\\Empty\\Leaf", "v"), RegStatus::NotFound);
    EXPECT_EQ(regDeleteValue(Hive::CurrentUser, "Software\\Nowhere", "v"), RegStatus::NotFound);
    EXPECT_TRUE(regKeyExists(Hive::CurrentUser, "Software\\Empty\\Leaf"));
}

TEST_F(Registry, DeleteKeyRemovesItsWholeSubtreeAndNothingElse) {
    const char* keys[] = {"A\\B\\C", "A\\B", "A\\Bx", "A", "A\\B\\C\\D"};
    for (const char* k : keys)
        ASSERT_EQ(regSetValue(Hive::CurrentUser, k, "v", RegValue::string(k)), RegStatus::Ok);

    // Deleting a\b, in any case, removes B and everything below it. The sibling Bx, whose name
    // begins with the same text, stays, and so does the parent A.
    EXPECT_EQ(regDeleteKey(Hive::CurrentUser, "a\\b"), RegStatus::Ok);
    EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "A\\B"));
    EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "A\\B\\C"));
    EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "A\\B\\C\\D"));
    EXPECT_EQ(getText(Hive::CurrentUser, "A\\Bx", "v"), "A\\Bx");
    EXPECT_EQ(getText(Hive::CurrentUser, "A", "v"), "A");
    EXPECT_EQ(regListSubkeys(Hive::CurrentUser, "A"), (std::vector<std::string>{"Bx"}));

    EXPECT_EQ(regDeleteKey(Hive::CurrentUser, "A\\B"), RegStatus::NotFound);
    // The root key cannot be deleted: the call gives AccessDenied and leaves the hive as it was.
    EXPECT_EQ(regDeleteKey(Hive::CurrentUser, ""), RegStatus::AccessDenied);
    EXPECT_TRUE(regKeyExists(Hive::CurrentUser, "A"));
}

// A machine key under Software\Classes appears in ClassesRoot at the same path without that
// prefix. A write through ClassesRoot lands in the user hive and hides the machine's value of the
// same name, while values only the machine has still show through.
TEST_F(Registry, ClassesRootShowsTheUsersClassesOverTheMachines) {
    const std::string machineKey = "Software\\Classes\\CLSID\\{1234}\\InprocServer32";
    const std::string classKey = "CLSID\\{1234}\\InprocServer32";
    ASSERT_EQ(regSetValue(Hive::LocalMachine, machineKey, "", RegValue::string("/machine.so")),
              RegStatus::Ok);
    ASSERT_EQ(regSetValue(Hive::LocalMachine, machineKey, "ThreadingModel",
                          RegValue::string("Apartment")),
              RegStatus::Ok);
    // The machine hive has mode 0644 so other users can read it.
    EXPECT_EQ(modeOf(regHivePath(Hive::LocalMachine)), 0644) << "users must read machine state";

    EXPECT_EQ(getText(Hive::ClassesRoot, classKey, ""), "/machine.so");
    EXPECT_TRUE(regKeyExists(Hive::ClassesRoot, "clsid\\{1234}"));

    ASSERT_EQ(regSetValue(Hive::ClassesRoot, classKey, "", RegValue::string("/user.so")),
              RegStatus::Ok);
    EXPECT_EQ(getText(Hive::CurrentUser, machineKey, ""), "/user.so") << "writes go to the user";
    EXPECT_EQ(getText(Hive::LocalMachine, machineKey, ""), "/machine.so");
    EXPECT_EQ(getText(Hive::ClassesRoot, classKey, ""), "/user.so");
    EXPECT_EQ(getText(Hive::ClassesRoot, classKey, "threadingmodel"), "Apartment");
    EXPECT_EQ(regListValues(Hive::ClassesRoot, classKey),
              (std::vector<std::string>{"", "ThreadingModel"}));
    // ClassesRoot reports the user hive's path, since that is where its writes land.
    EXPECT_EQ(regHivePath(Hive::ClassesRoot), regHivePath(Hive::CurrentUser));

    ASSERT_EQ(regCreateKey(Hive::ClassesRoot, "CLSID\\{5678}"), RegStatus::Ok);
    // Subkeys from both hives are merged without duplicates: {1234} exists in both hives but is
    // listed once.
    EXPECT_EQ(regListSubkeys(Hive::ClassesRoot, "CLSID"),
              (std::vector<std::string>{"{1234}", "{5678}"}));

    // Deleting through the merged view removes the user's copy first.
    EXPECT_EQ(regDeleteKey(Hive::ClassesRoot, "CLSID\\{1234}"), RegStatus::Ok);
    // With the user's copy gone, the machine value shows again, and the second delete then removes
    // the machine's key.
    EXPECT_EQ(getText(Hive::ClassesRoot, classKey, ""), "/machine.so");
    EXPECT_EQ(regDeleteKey(Hive::ClassesRoot, "CLSID\\{1234}"), RegStatus::Ok);
    EXPECT_FALSE(regKeyExists(Hive::ClassesRoot, "CLSID\\{1234}"));
    EXPECT_FALSE(regKeyExists(Hive::LocalMachine, machineKey));
}

// For a non-root user, making the machine folder 0555 blocks writes and deletes with AccessDenied
// while reads still work. Root ignores mode bits, so the same checks run in a child switched to
// uid 65534.
TEST_F(Registry, MachineHiveIsReadOnlyForOtherUsers) {
    const std::string machine = machineFolder();
    ASSERT_EQ(regSetValue(Hive::LocalMachine, "Software\\MZT", "shared", RegValue::string("yes")),
              RegStatus::Ok);

    if (geteuid() != 0) {
        ASSERT_EQ(chmod(machine.c_str(), 0555), 0);
        EXPECT_EQ(regSetValue(Hive::LocalMachine, "Software\\MZT", "x", RegValue::dword(1)),
                  RegStatus::AccessDenied);
        EXPECT_EQ(regDeleteKey(Hive::LocalMachine, "Software\\MZT"), RegStatus::AccessDenied);
        EXPECT_EQ(getText(Hive::LocalMachine, "Software\\MZT", "shared"), "yes");
        chmod(machine.c_str(), 0755);
        return;
    }
    // Root may write anywhere: check as an unprivileged user in a child,
    // the way a normal user meets a root-owned machine folder.
    chmod(isolatedRoot().c_str(), 0755);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        // Each failed check sets its own bit in the exit code, so 5 means the write was allowed
        // and the read failed; 77 is kept for a failed user switch.
        int failures = 0;
        if (regSetValue(Hive::LocalMachine, "Software\\MZT", "x", RegValue::dword(1)) !=
            RegStatus::AccessDenied)
            failures |= 1;
        if (regDeleteKey(Hive::LocalMachine, "Software\\MZT") != RegStatus::AccessDenied)
            failures |= 2;
        if (getText(Hive::LocalMachine, "Software\\MZT", "shared") != "yes")
            failures |= 4;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod(isolatedRoot().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: write allowed, 2: delete allowed, 4: read failed";
    EXPECT_EQ(getText(Hive::LocalMachine, "Software\\MZT", "shared"), "yes");
}

// Every damaged content must make reads, writes and key creation return BadData and make the hive
// look empty. The file must also stay byte for byte as written. The cases include junk bytes,
// another header version, a missing header, a value before any key, an unknown type and dwords of
// 2^32 or below zero. They also include odd-length and non-hex binary, text without its ':'
// marker, bad percent escapes, a trailing field and a file cut off before its final newline.
TEST_F(Registry, DamagedHiveGivesBadDataAndIsLeftAsItIs) {
    const std::string header = "MZTKelvane registry 1\n";
    const std::string damaged[] = {
        std::string("\x00\xff\xfe garbage\n", 12),
        "MZTKelvane registry 2\nK :a\n",
        "K :a\nV :x S :y\n",
        header + "V :x S :y\n",
        header + "K :a\nV :x Q :y\n",
        header + "K :a\nV :x D 4294967296\n",
        header + "K :a\nV :x D -1\n",
        header + "K :a\nV :x B :abc\n",
        header + "K :a\nV :x B :zz\n",
        header + "K :a\nV :x S y\n",
        header + "K :a%zz\n",
        header + "K :a%4\n",
        header + "K :a\nV :x S :y extra\n",
        header + "K :a\nV :x S :yy", // cut short
    };
    const std::string path = regHivePath(Hive::CurrentUser);
    // The fixture removed only the file, so the hive's folder must exist before the file can be
    // written directly.
    ASSERT_TRUE(makePrivateFolder(path.substr(0, path.rfind('/'))));
    for (const std::string& content : damaged) {
        writeFile(path, content);
        RegValue v;
        EXPECT_EQ(regGetValue(Hive::CurrentUser, "a", "x", v), RegStatus::BadData) << content;
        EXPECT_EQ(regSetValue(Hive::CurrentUser, "a", "x", RegValue::dword(1)), RegStatus::BadData)
            << content;
        EXPECT_EQ(regCreateKey(Hive::CurrentUser, "b"), RegStatus::BadData) << content;
        EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "a")) << content;
        EXPECT_TRUE(regListSubkeys(Hive::CurrentUser, "").empty()) << content;
        EXPECT_EQ(readFile(path), content) << "a damaged hive is not overwritten";
    }
    // A damaged user hive does not hide the machine's classes.
    ASSERT_EQ(regSetValue(Hive::LocalMachine, "Software\\Classes\\Kind", "", RegValue::string("m")),
              RegStatus::Ok);
    // A key found in the machine's classes is still served despite the damaged user hive. A key
    // missing there reaches the user hive and reports BadData.
    EXPECT_EQ(getText(Hive::ClassesRoot, "Kind", ""), "m");
    RegValue v;
    EXPECT_EQ(regGetValue(Hive::ClassesRoot, "Other", "", v), RegStatus::BadData);

    // Control: the header alone is an empty hive, and what we write reads back.
    writeFile(path, header);
    EXPECT_EQ(regGetValue(Hive::CurrentUser, "a", "x", v), RegStatus::NotFound);
    // A blank line and a key a\b with no values both parse, and a\b appears as subkey b of a.
    writeFile(path, header + "K :a\nV :x D 7\n\nK :a\\b\n");
    ASSERT_EQ(regGetValue(Hive::CurrentUser, "a", "x", v), RegStatus::Ok);
    EXPECT_EQ(v.number, 7u);
    EXPECT_EQ(regListSubkeys(Hive::CurrentUser, "a"), (std::vector<std::string>{"b"}));
}

// Parsed hives are kept while their file is unchanged; any change to the
// file, through this layer or behind its back, must be seen at once.
TEST_F(Registry, ChangedHiveFileIsReadAgain) {
    const std::string header = "MZTKelvane registry 1\n";
    const std::string path = regHivePath(Hive::CurrentUser);
    ASSERT_TRUE(makePrivateFolder(path.substr(0, path.rfind('/'))));
    writeFile(path, header + "K :a\nV :x S :one\n");
    // A file is kept once its times are a little old.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // After the 2.1 s pause the file's times are old enough for the parse to be kept, so the
    // second read can come from it.
    EXPECT_EQ(getText(Hive::CurrentUser, "a", "x"), "one");
    EXPECT_EQ(getText(Hive::CurrentUser, "a", "x"), "one");

    // Same size, rewritten in place (same inode): the times tell.
    writeFile(path, header + "K :a\nV :x S :two\n");
    // "one" and "two" have the same length, so only the file times can reveal this rewrite.
    EXPECT_EQ(getText(Hive::CurrentUser, "a", "x"), "two");
    // Through this layer.
    ASSERT_EQ(regSetValue(Hive::CurrentUser, "a", "x", RegValue::string("ten")), RegStatus::Ok);
    EXPECT_EQ(getText(Hive::CurrentUser, "a", "x"), "ten");
    // Gone: an empty hive.
    ASSERT_EQ(unlink(path.c_str()), 0);
    RegValue v;
    // A removed file reads as an empty hive, which gives NotFound and not BadData.
    EXPECT_EQ(regGetValue(Hive::CurrentUser, "a", "x", v), RegStatus::NotFound);
}

// Four threads each write 25 distinct values into one key at the same time. All 100 must be listed
// and must read back as t*1000+i, so t2v7 must hold 2007, which shows that no writer's update was
// lost to another's.
TEST_F(Registry, ConcurrentWritersLoseNoUpdate) {
    constexpr int kThreads = 4;
    constexpr int kValues = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kValues; ++i)
                EXPECT_EQ(regSetValue(Hive::CurrentUser, "Software\\Race",
                                      "t" + std::to_string(t) + "v" + std::to_string(i),
                                      RegValue::dword(static_cast<std::uint32_t>(t * 1000 + i))),
                          RegStatus::Ok);
        });
    }
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(regListValues(Hive::CurrentUser, "Software\\Race").size(),
              static_cast<std::size_t>(kThreads * kValues));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kValues; ++i) {
            RegValue v;
            ASSERT_EQ(regGetValue(Hive::CurrentUser, "Software\\Race",
                                  "t" + std::to_string(t) + "v" + std::to_string(i), v),
                      RegStatus::Ok);
            EXPECT_EQ(v.number, static_cast<std::uint32_t>(t * 1000 + i));
        }
    }
}
