// The session table through dispatchRequest, with stand-in adapters laid
// out in a program folder of the test's own.
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kelvane_session/dispatch.h"
#include "kelvane_test/isolated_environment.h"
#include "session_table.h"
#include "test_support.h"
#include "value_store.h"

using namespace kelvane_test;
using namespace session_test;
using kelvane_session::sessionSlot;

namespace {

// Origins are compared as whole texts. Both session binding and the value store's domain check see
// these exact strings.
const char kOrigin[] = "https://trade.example";
const char kOtherOrigin[] = "https://other.example";
// A PathID listed in the path table. The first test shows it selects MZTQoCAPIATLNQDAdapter.so of
// the program folder's MZT/ whatever else the request names.
const char kNqdPathId[] = "DDAC1D6CB4FC417BB421BAEC84687B04";
// The fake adapter's default answer to Kelvane_GetVersion. It is passed through unchanged as
// LibVersion, commas included.
const char kAdapterVersion[] = "2,0,23,1107";

// A request for a stand-in library of the program folder's MZT/, through a
// PathID that is not in the path table (so LibDir and ComName are used; the
// suite adds the stand-ins to the path table).
Request fakeRequest(const std::string& comName, const std::string& function) {
    // minServerVersion is included because VersionChecks shows that an absent one ends creation
    // with 61203. Using KELVANE_SERVICE_VERSION keeps the check passing for whatever version the
    // service is built with.
    return {{"PathID", "UNLISTED"},
            {"LibDir", "MZT"},
            {"ComName", comName},
            {"FunctionName", function},
            {"minServerVersion", KELVANE_SERVICE_VERSION}};
}

// The request is taken by value, so a shared base request stays unchanged. Assigning replaces any
// value the key already had.
Request withKey(Request request, const std::string& key, const std::string& value) {
    request[key] = value;
    return request;
}

// A reply holding nothing but "result", which is the shape of every refused request in these
// tests.
Reply onlyResult(const std::string& code) {
    return Reply{{"result", code}};
}

// What the log gained since the watch was made.
class LogWatch {
public:
    // Records how long the log is now. added returns only text past that offset, or an empty
    // string when the log is not longer than it was.
    LogWatch() : start_(logText().size()) {}
    std::string added() const {
        std::string text = logText();
        return text.size() > start_ ? text.substr(start_) : std::string();
    }

private:
    std::size_t start_;
};

// The program folder is built once per suite. Each test starts from a fresh session table, with
// the execute path pointing at that folder, and ends with every session released, so the slots in
// a test count from 0.
class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        program_ = makeTempFolder("program");
        std::string mzt = program_ + "/MZT";
        std::filesystem::create_directories(mzt);
        // The same fake library is installed under several names, one file per name. Each session
        // loads its own copy, which is what keeps the per-copy counters apart.
        copyFile(FAKE_VERSION_ADAPTER, mzt + "/MZTQoCAPIATLNQDAdapter.so");
        copyFile(FAKE_VERSION_ADAPTER, mzt + "/FakeVersion.so");
        // A name that begins with two dots. It lets a ComName of "..\\FakeVersion", once cleaned,
        // stay inside the adapter folder.
        copyFile(FAKE_VERSION_ADAPTER, mzt + "/..FakeVersion.so");
        // Outside.so sits one level above MZT/. It can only be loaded through a path that escapes
        // the adapter folder, and the tests check it is never mapped.
        copyFile(FAKE_VERSION_ADAPTER, program_ + "/Outside.so");
        copyFile(FAKE_INIT_FAILURE_ADAPTER, mzt + "/FakeInitFailure.so");
        copyFile(FAKE_NO_ENTRY_ADAPTER, mzt + "/FakeNoEntry.so");
        copyFile(FAKE_TEXT_ONLY_ADAPTER, mzt + "/FakeTextOnly.so");
        // A text file under a library's name, so loading it fails.
        writeFile(mzt + "/FakeInvalid.so", "this is not a shared library\n");
        // A library of the adapter folder that is not in the path table.
        copyFile(FAKE_VERSION_ADAPTER, mzt + "/Unregistered.so");
        // Registers the names with the MZT folder in the path table. "Missing" is listed but has
        // no file, so it passes the table check and fails at load.
        for (const char* name : {"FakeVersion", "..FakeVersion", "FakeInitFailure", "FakeNoEntry",
                                 "FakeTextOnly", "FakeInvalid", "Missing"})
            kelvane_session::addAdapterLocationForTests("MZT", name);
    }

    void SetUp() override {
        initSessionTable();
        kelvane_session::setSessionExecutePath(program_);
        // The fake adapter appends one line per Kelvane_Release to this file. Removing it lets
        // each test read only the releases it caused.
        std::filesystem::remove(releaseNotesPath());
    }
    // Releasing every session unloads the adapter copies and empties the slot folders before the
    // next test's fresh start.
    void TearDown() override { releaseAllSessions(); }

    // The library as installed in the program folder, as opposed to a session's copy under
    // slotFolder.
    static std::string installed(const std::string& name) {
        return program_ + "/MZT/" + name + ".so";
    }
    // Each slot has its own folder, Tempfile/Session_<slot> under the data folder, where that
    // slot's adapter copy is placed.
    static std::string slotFolder(int slot) {
        return kelvane_session::sessionCopyPath() + "/Tempfile/Session_" + std::to_string(slot);
    }
    // A slot counts as live exactly when its sessionId is non-empty.
    static int liveSessions() {
        int live = 0;
        for (int slot = 0; slot < KELVANE_SESSION_COUNT; ++slot)
            live += sessionSlot(slot).sessionId.empty() ? 0 : 1;
        return live;
    }
    static std::vector<std::string> folderEntries(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // Creates a session by echo and returns its generated id.
    static std::string echoSession(const char* origin = kOrigin,
                                   const std::string& comName = "FakeVersion") {
        // Replies name the generated id "SessionID", while requests send it back as "SessionId".
        Reply reply = dispatch(fakeRequest(comName, "KelvaneEcho"), origin);
        EXPECT_EQ(reply["result"], "0");
        return reply["SessionID"].value_or("");
    }
    static std::string call(const std::string& id, const std::string& function,
                            const char* origin = kOrigin) {
        Request request = withKey(fakeRequest("FakeVersion", function), "SessionId", id);
        return dispatch(request, origin)["result"].value_or("<none>");
    }

    static std::string program_;
};

std::string SessionTest::program_;

TEST_F(SessionTest, FirstEchoCreatesSessionOnItsOwnCopy) {
    Reply reply = dispatch({{"FunctionName", "KelvaneEcho"},
                            {"PathID", kNqdPathId},
                            {"minServerVersion", "1.0.23.0510"},
                            {"minLibVersion", "2.0.23.1107"}},
                           kOrigin);
    // Exactly four keys: the generated id, the two versions and the result. There is no
    // InstallerVersion because no InstallerName was sent.
    ASSERT_EQ(reply.size(), 4u);
    // Eight digits or capital letters plus "_SID", 12 characters in all. Other tests check
    // generated ids by that length.
    EXPECT_TRUE(std::regex_match(reply["SessionID"].value_or(""), std::regex("[0-9A-Z]{8}_SID")));
    EXPECT_EQ(reply["ServerVersion"], "1.0.23.0510");
    // minLibVersion "2.0.23.1107" written with dots was accepted against the adapter's
    // comma-separated answer. VersionChecks shows the same for "1,0,23,510" against the server
    // version.
    EXPECT_EQ(reply["LibVersion"], kAdapterVersion);
    EXPECT_EQ(reply["result"], "0");

    // The path table's library, copied into slot 0's folder and loaded
    // from there; the echo itself did not reach the adapter.
    std::string copy = slotFolder(0) + "/MZTQoCAPIATLNQDAdapter.so";
    EXPECT_EQ(sessionSlot(0).libraryPath, copy);
    EXPECT_EQ(sessionSlot(0).origin, kOrigin);
    struct stat st {};
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // No group or other permission bits may be set on the copy.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // The copy in the slot folder is what is loaded, not the installed library.
    EXPECT_TRUE(isMapped(copy));

    // Later requests with the id reach the same copy; a live echo answers
    // the versions without a new id.
    std::string id = reply["SessionID"].value_or("");
    // Count increments the loaded copy's counter. Getting 1 and then 2 shows both calls reached
    // the same copy, and that the echo did not call Count.
    EXPECT_EQ(call(id, "Count"), "1");
    EXPECT_EQ(call(id, "Count"), "2");
    // A live echo needs no location keys and no minServerVersion, because the session already
    // holds its adapter. It answers three keys and no new id.
    Reply live = dispatch({{"SessionId", id}, {"FunctionName", "Echo"}}, kOrigin);
    EXPECT_EQ(live, (Reply{{"ServerVersion", "1.0.23.0510"},
                           {"LibVersion", kAdapterVersion},
                           {"result", "0"}}));
    EXPECT_EQ(liveSessions(), 1);
}

// Any function other than the echo on an unknown session first creates the session, then passes
// the call on. The reply carries the adapter's answer, "FAKE:" plus the function name, along with
// the id and versions.
TEST_F(SessionTest, FirstForwardedCallAnswersIdAndTheAdaptersResult) {
    Reply reply = dispatch(fakeRequest("FakeVersion", "AnyFunction"), kOrigin);
    EXPECT_EQ(reply["result"], "FAKE:AnyFunction");
    EXPECT_EQ(reply["ServerVersion"], "1.0.23.0510");
    EXPECT_EQ(reply["LibVersion"], kAdapterVersion);
    EXPECT_EQ(reply["SessionID"].value_or("").size(), 12u);
}

// An id chosen by the page becomes the session's id. The reply carries no SessionID because the
// page already has the id.
TEST_F(SessionTest, UnknownSessionIdCreatesSessionUnderThatId) {
    Reply reply =
        dispatch(withKey(fakeRequest("FakeVersion", "Count"), "SessionId", "PAGE-OWN-ID"), kOrigin);
    EXPECT_EQ(reply.count("SessionID"), 0u);
    EXPECT_EQ(reply["result"], "1");
    EXPECT_EQ(sessionSlot(0).sessionId, "PAGE-OWN-ID");
    EXPECT_EQ(call("PAGE-OWN-ID", "Count"), "2");
}

// A request's id selects a live session whenever it contains that session's id as a substring.
TEST_F(SessionTest, IdContainingLiveIdAsSubstringSelectsThatSession) {
    std::string first = echoSession();
    std::string second = echoSession();
    EXPECT_EQ(call(second, "Count"), "1");
    EXPECT_EQ(call("prefix-" + second + "-suffix", "Count"), "2");
    // Case matters: the lower-case form is another id, so a new session.
    std::string lower = second;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only "second" was called before, and its counter stands at 2 after the prefixed call. The
    // lower-case text matches neither live id, so it opens a third session whose counter starts at
    // 1.
    EXPECT_EQ(call(lower, "Count"), "1");
    EXPECT_EQ(liveSessions(), 3);
    // Slot order decides when the text holds two live ids.
    EXPECT_EQ(call(second + first, "Count"), "1");
}

TEST_F(SessionTest, SessionIsBoundToTheOriginThatCreatedIt) {
    std::string id = echoSession(kOrigin);
    EXPECT_EQ(call(id, "Count", kOrigin), "1");

    // Another origin that knows the id gets a session of its own under the
    // same id; it never reaches the first one's adapter copy.
    EXPECT_EQ(call(id, "Count", kOtherOrigin), "1");
    EXPECT_EQ(liveSessions(), 2);
    // The new session takes slot 1 under the same id text, so a lookup must match both the id and
    // the origin.
    EXPECT_EQ(sessionSlot(1).sessionId, id);
    EXPECT_EQ(sessionSlot(1).origin, kOtherOrigin);
    EXPECT_EQ(call(id, "Count", kOrigin), "2");
    EXPECT_EQ(call(id, "Count", kOtherOrigin), "2");

    // Near-identical origins are other origins.
    for (const char* near : {"https://trade.example:443", "http://trade.example",
                             "https://TRADE.example", "https://trade.example/"}) {
        SCOPED_TRACE(near);
        // Each near origin differs in text from kOrigin, so its release finds no session of its
        // own. It answers empty and creates none; the count after the next release confirms
        // nothing extra was made or freed.
        Reply reply = dispatch({{"SessionId", id}, {"FunctionName", "KelvaneForceRelease"}}, near);
        EXPECT_TRUE(reply.empty());
    }
    // A release from another origin releases its own session only.
    EXPECT_TRUE(dispatch({{"SessionId", id}, {"FunctionName", "KelvaneForceRelease"}}, kOtherOrigin)
                    .empty());
    EXPECT_EQ(liveSessions(), 1);
    // kOrigin's session is untouched by the other origin's release, and its counter continues to
    // 3.
    EXPECT_EQ(call(id, "Count", kOrigin), "3");
}

TEST_F(SessionTest, ThirtyThirdSessionEvictsTheFirstCreated) {
    std::vector<std::string> ids;
    for (int i = 0; i < KELVANE_SESSION_COUNT; ++i)
        ids.push_back(echoSession());
    ASSERT_EQ(liveSessions(), KELVANE_SESSION_COUNT);
    // Every slot is live, and slot 0 was created first.
    EXPECT_EQ(findOldestSession(), 0);

    // Using the first session a moment ago does not make it younger.
    EXPECT_EQ(call(ids[0], "Count"), "1");
    EXPECT_EQ(call(ids[5], "Count"), "1");
    // The table is full, so this echo evicts the session created first (slot 0). Calling ids[0]
    // just before did not spare it, because eviction goes by creation, not by last use.
    std::string newest = echoSession();
    EXPECT_EQ(liveSessions(), KELVANE_SESSION_COUNT);
    EXPECT_EQ(sessionSlot(0).sessionId, newest);
    EXPECT_EQ(findOldestSession(), 1);
    // Eviction calls Kelvane_Release on the evicted copy, recorded as one note naming slot 0's
    // copy.
    EXPECT_EQ(readFile(releaseNotesPath()), "release " + slotFolder(0) + "/FakeVersion.so\n");

    // The evicted page's next request makes a new session under its old id,
    // evicting the next oldest; the others are untouched.
    Reply reply =
        dispatch(withKey(fakeRequest("FakeVersion", "Count"), "SessionId", ids[0]), kOrigin);
    EXPECT_EQ(reply.count("SessionID"), 0u);
    EXPECT_EQ(reply["result"], "1");
    // Slot 1 was the oldest once slot 0 had been reused, so the re-created session lands there and
    // the session of ids[1] is gone.
    EXPECT_EQ(sessionSlot(1).sessionId, ids[0]);
    EXPECT_EQ(call(ids[5], "Count"), "2");
}

TEST_F(SessionTest, ASiteOpeningSessionsInABurstEvictsOnlyItsOwn) {
    // Two other sites' pages opened their sessions first, so theirs are the
    // oldest; then one site opens sessions as fast as it can, from several
    // of its origins.
    const std::string first = echoSession(kOtherOrigin);
    const std::string second = echoSession("http://127.0.0.1:8080");
    std::vector<std::string> burst;
    // The test expects these two origins to count as one site. Their sessions evict each other
    // while the two earlier sessions of other sites stay live.
    for (int i = 0; i < 3 * KELVANE_SESSION_COUNT; ++i)
        burst.push_back(echoSession(i % 2 == 0 ? kOrigin : "https://www.trade.example:8443"));
    EXPECT_EQ(liveSessions(), KELVANE_SESSION_COUNT);
    EXPECT_EQ(call(first, "Count", kOtherOrigin), "1");
    EXPECT_EQ(call(second, "Count", "http://127.0.0.1:8080"), "1");
    // The burst's newest sessions are live, its oldest gave way.
    EXPECT_EQ(call(burst.back(), "Count", "https://www.trade.example:8443"), "1");
    // -1: no slot holds the burst's first id any more.
    EXPECT_EQ(kelvane_session::findSlotWithId(burst.front().c_str()), -1);

    // A site that holds no more than half the slots still makes room from
    // the oldest session of all, as before.
    initSessionTable();
    kelvane_session::setSessionExecutePath(program_);
    const std::string oldest = echoSession(kOtherOrigin);
    // kOtherOrigin holds slot 0. kOrigin then takes KELVANE_SESSION_COUNT/2 slots and
    // third.example takes the rest. With exactly half the slots, kOrigin's next echo evicts the
    // oldest session of all, which is kOtherOrigin's.
    for (int i = 1; i < KELVANE_SESSION_COUNT; ++i)
        echoSession(i <= KELVANE_SESSION_COUNT / 2 ? kOrigin : "https://third.example");
    echoSession(kOrigin);
    EXPECT_EQ(kelvane_session::findSlotWithId(oldest.c_str()), -1);
}

TEST_F(SessionTest, VersionChecks) {
    struct Case {
        const char* minServer; // null: key absent
        const char* minLib;    // null: key absent
        const char* result;
    };
    // Worked cases against server version 1.0.23.0510 and adapter version 2,0,23,1107.
    // "1,0,23,510" is equal, since commas count as dots and 0510 reads as 510. Three or five parts
    // are rejected. An absent or empty minServerVersion gives 61203; a too-high or short
    // minLibVersion gives 61204. When both fail, the server code is answered.
    const Case cases[] = {
        {"1.0.23.0510", "2.0.23.1107", "0"},
        {"1.0.23.0509", "2.0.23.1106", "0"},
        {"1.0.23.0510", "", "0"},
        {"1.0.23.0510", nullptr, "0"},
        {"1,0,23,510", "2,0,23,1107", "0"},
        {"1.0.23.0511", "", "61203"},
        {"1.0.24.0000", "", "61203"},
        {"1.0.23", "", "61203"},
        {"1.0.23.0510.1", "", "61203"},
        {nullptr, "", "61203"},
        {"", "", "61203"},
        {"1.0.23.0510", "2.0.23.1108", "61204"},
        {"1.0.23.0510", "2.0.23", "61204"},
        {"1.0.23.0510", "3.0.0.0", "61204"},
        {"1.0.23.0511", "9.9.9.9", "61203"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.minServer ? c.minServer : "(absent)") + " / " +
                     (c.minLib ? c.minLib : "(absent)"));
        Request request = fakeRequest("FakeVersion", "KelvaneEcho");
        // fakeRequest always sets minServerVersion, so it is erased first to make the absent case
        // really absent.
        request.erase("minServerVersion");
        if (c.minServer != nullptr)
            request["minServerVersion"] = c.minServer;
        if (c.minLib != nullptr)
            request["minLibVersion"] = c.minLib;
        Reply reply = dispatch(request, kOrigin);
        if (std::string(c.result) == "0") {
            EXPECT_EQ(reply["result"], "0");
            EXPECT_EQ(liveSessions(), 1);
            // Releasing keeps each accepted case on slot 0, whose folder the refused cases check.
            releaseAllSessions();
        } else {
            // Only the code: no id, no versions, and nothing left loaded.
            EXPECT_EQ(reply, onlyResult(c.result));
            EXPECT_EQ(liveSessions(), 0);
            // After a refusal, slot 0's folder is empty and the library is not mapped, whether or
            // not a copy had been made for the check.
            EXPECT_TRUE(folderEntries(slotFolder(0)).empty());
            EXPECT_FALSE(isMapped(slotFolder(0) + "/FakeVersion.so"));
        }
    }
}

TEST_F(SessionTest, AdapterLocationOutsideThePathTableIsRejected) {
    struct Case {
        const char* label;
        Request request;
    };
    // Every case answers 61009 and loads nothing. A pair outside the path table is refused even
    // when the file exists in MZT/, and an unlisted PathID falls back to LibDir and ComName, which
    // must still be listed.
    const Case cases[] = {
        {"no PathID, a library of the adapter folder outside the table",
         {{"LibDir", "MZT"}, {"ComName", "Unregistered"}, {"FunctionName", "Echo"}}},
        {"unlisted PathID, a library of the adapter folder outside the table",
         {{"PathID", "UNLISTED"},
          {"LibDir", "MZT"},
          {"ComName", "Unregistered"},
          {"FunctionName", "Echo"},
          {"minServerVersion", KELVANE_SERVICE_VERSION}}},
        {"no PathID, no location", {{"FunctionName", "KelvaneEcho"}}},
        {"no PathID, LibDir '..' with a listed name",
         {{"LibDir", ".."}, {"ComName", "MZTQoCAPIATLNQDAdapter"}, {"FunctionName", "Echo"}}},
        {"no PathID, listed name with a path in it",
         {{"LibDir", "MZT"}, {"ComName", "../MZTQoCAPIATLNQDAdapter"}, {"FunctionName", "Echo"}}},
        {"unlisted PathID, LibDir '..' is emptied",
         {{"PathID", "UNLISTED"}, {"LibDir", ".."}, {"ComName", "Outside"}, {"FunctionName", "X"}}},
        {"unlisted PathID, LibDir of separators only",
         {{"PathID", "UNLISTED"}, {"LibDir", "/\\/"}, {"ComName", "Outside"}}},
        {"unlisted PathID, no ComName", {{"PathID", "UNLISTED"}, {"LibDir", "MZT"}}},
        {"unlisted PathID, ComName '..'",
         {{"PathID", "UNLISTED"}, {"LibDir", "MZT"}, {"ComName", ".."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(dispatch(c.request, kOrigin), onlyResult("61009"));
        EXPECT_EQ(liveSessions(), 0);
        EXPECT_FALSE(isMapped(program_ + "/Outside.so"));
        EXPECT_FALSE(isMapped(installed("Unregistered")));
        EXPECT_FALSE(isMapped(slotFolder(0) + "/Unregistered.so"));
    }
}

TEST_F(SessionTest, PathTableMatchesIgnoringCaseAndNamesAreCleaned) {
    // The listed pair in another case, without PathID.
    Reply reply = dispatch({{"LibDir", "mzt"},
                            {"ComName", "mztqocapiatlnqdadapter"},
                            {"FunctionName", "Echo"},
                            {"minServerVersion", KELVANE_SERVICE_VERSION}},
                           kOrigin);
    EXPECT_EQ(reply["result"], "0");
    // The listed PathID in lower case replaces whatever the page named.
    reply = dispatch({{"PathID", "ddac1d6cb4fc417bb421baec84687b04"},
                      {"LibDir", ".."},
                      {"ComName", "Outside"},
                      {"FunctionName", "Echo"},
                      {"minServerVersion", KELVANE_SERVICE_VERSION}},
                     kOrigin);
    EXPECT_EQ(reply["result"], "0");
    EXPECT_EQ(sessionSlot(1).adapterName, "MZTQoCAPIATLNQDAdapter");

    // Two dots, a backslash and a name are cleaned to the dots and the name:
    // a file of the adapter folder, not a step out of it.
    reply = dispatch(fakeRequest("..\\FakeVersion", "Echo"), kOrigin);
    EXPECT_EQ(reply["result"], "0");
    EXPECT_EQ(sessionSlot(2).libraryPath, slotFolder(2) + "/..FakeVersion.so");
    // Separators in LibDir are dropped, never followed.
    reply = dispatch(withKey(fakeRequest("FakeVersion", "Echo"), "LibDir", "M/Z\\T"), kOrigin);
    EXPECT_EQ(reply["result"], "0");
    // Dropping the slash turns "MZT/.." into "MZT..", which is not a listed folder, so the request
    // is refused and Outside.so stays unloaded.
    reply = dispatch(withKey(fakeRequest("Outside", "Echo"), "LibDir", "MZT/.."), kOrigin);
    EXPECT_EQ(reply, onlyResult("61009"));
    EXPECT_FALSE(isMapped(program_ + "/Outside.so"));
}

TEST_F(SessionTest, BrokenLibrariesEndCreationWithTheirCodes) {
    struct Case {
        const char* comName;
        const char* result;
    };
    // An unloadable file and an absent file both answer 61902. A library without the map entry
    // point answers 61906, and FakeInitFailure answers 61905.
    const Case cases[] = {
        {"FakeInvalid", "61902"},
        {"Missing", "61902"},
        {"FakeNoEntry", "61906"},
        {"FakeInitFailure", "61905"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comName);
        // A fresh table per case lets findOldestSession's -1 show that the failed creation took no
        // slot.
        initSessionTable();
        kelvane_session::setSessionExecutePath(program_);
        EXPECT_EQ(dispatch(fakeRequest(c.comName, "KelvaneEcho"), kOrigin), onlyResult(c.result));
        EXPECT_EQ(liveSessions(), 0);
        EXPECT_EQ(findOldestSession(), -1);
        EXPECT_FALSE(isMapped(slotFolder(0) + "/" + c.comName + ".so"));
        // A failed creation leaves the installed library in place.
        EXPECT_TRUE(c.comName == std::string("Missing") || pathExists(installed(c.comName)));
    }
}

TEST_F(SessionTest, LibraryWithOnlyTheTextEntryCannotAnswerTheVersion) {
    // The version query goes through the map entry only: without it the
    // answer is empty, creation ends and the reply carries no result.
    Reply reply = dispatch(fakeRequest("FakeTextOnly", "KelvaneEcho"), kOrigin);
    // No result key at all, yet a generated id is still answered.
    EXPECT_EQ(reply.count("result"), 0u);
    EXPECT_EQ(reply["SessionID"].value_or("").size(), 12u);
    EXPECT_EQ(liveSessions(), 0);
    EXPECT_TRUE(folderEntries(slotFolder(0)).empty());
}

TEST_F(SessionTest, ReleaseDeletesTheCopyNeverTheInstalledLibrary) {
    std::string id = echoSession(kOrigin, "FakeVersion");
    std::string copy = slotFolder(0) + "/FakeVersion.so";
    ASSERT_TRUE(pathExists(copy));
    EXPECT_TRUE(dispatch({{"SessionId", id}, {"FunctionName", "KelvaneRelease"}}, kOrigin).empty());
    EXPECT_EQ(liveSessions(), 0);
    EXPECT_FALSE(pathExists(copy));
    EXPECT_FALSE(isMapped(copy));
    EXPECT_TRUE(pathExists(installed("FakeVersion")));
    // The note shows Kelvane_Release ran on the copy before the copy was deleted.
    EXPECT_EQ(readFile(releaseNotesPath()), "release " + copy + "\n");
    // The slot is free again and takes the next session.
    echoSession();
    // The freed slot 0 takes the next session, which gets a copy at the same path.
    EXPECT_EQ(sessionSlot(0).libraryPath, copy);
}

TEST_F(SessionTest, LeftoverFileInSessionFolderMakesSessionRunOnInstalledLibrary) {
    std::string leftover = slotFolder(0) + "/FakeVersion.so";
    writeFile(leftover, "left behind");
    std::string id = echoSession();
    // A file already sits where the copy would go, so the exclusive copy is refused and the
    // session loads the installed library instead.
    EXPECT_EQ(sessionSlot(0).libraryPath, installed("FakeVersion"));
    EXPECT_EQ(call(id, "Count"), "1");
    EXPECT_TRUE(dispatch({{"SessionId", id}, {"FunctionName", "KelvaneClose"}}, kOrigin).empty());
    EXPECT_EQ(liveSessions(), 0);
    EXPECT_TRUE(pathExists(installed("FakeVersion")));
    // Closing a session running on the installed library deletes neither that library nor the
    // leftover file.
    EXPECT_EQ(readFile(leftover), "left behind");

    // A link planted at the copy's place is not written through either.
    std::string target = makeTempFolder("target") + "/victim";
    writeFile(target, "untouched");
    // The first echo takes slot 0, where the leftover is written again, and the second takes slot
    // 1, where the link is planted. Both sessions fall back to the installed library, and the
    // link's target keeps its text.
    std::filesystem::create_symlink(target, slotFolder(1) + "/FakeVersion.so");
    writeFile(slotFolder(0) + "/FakeVersion.so", "left behind");
    echoSession();
    echoSession();
    EXPECT_EQ(sessionSlot(1).libraryPath, installed("FakeVersion"));
    EXPECT_EQ(readFile(target), "untouched");
}

TEST_F(SessionTest, CloseAndReleaseRespectBrowserModeForceReleaseDoesNot) {
    Request echo = withKey(fakeRequest("FakeVersion", "KelvaneEcho"), "KelvaneMode", "true");
    std::string id = dispatch(echo, kOrigin)["SessionID"].value_or("");
    ASSERT_FALSE(id.empty());
    // "true" sets browser mode 1 on the new session.
    EXPECT_EQ(sessionSlot(0).browserMode, 1);
    // In browser mode, KelvaneClose and KelvaneRelease, whatever their case, answer empty and
    // leave the session live. Only KelvaneForceRelease ends it.
    for (const char* function : {"KelvaneClose", "KelvaneRelease", "kelvaneclose"}) {
        EXPECT_TRUE(dispatch({{"SessionId", id}, {"FunctionName", function}}, kOrigin).empty());
        EXPECT_EQ(liveSessions(), 1);
    }
    EXPECT_EQ(call(id, "Count"), "1");
    EXPECT_TRUE(
        dispatch({{"SessionId", id}, {"FunctionName", "KelvaneForceRelease"}}, kOrigin).empty());
    EXPECT_EQ(liveSessions(), 0);

    // "KelvaneMode" other than true (or 1) is no browser mode.
    for (const char* mode : {"false", "2", "yes"}) {
        SCOPED_TRACE(mode);
        std::string plain =
            dispatch(withKey(echo, "KelvaneMode", mode), kOrigin)["SessionID"].value_or("");
        EXPECT_EQ(sessionSlot(0).browserMode, 0);
        EXPECT_TRUE(
            dispatch({{"SessionId", plain}, {"FunctionName", "KelvaneClose"}}, kOrigin).empty());
        EXPECT_EQ(liveSessions(), 0);
    }
}

// Without a live session, the release functions create nothing. A request with a location answers
// only a generated id; one with an unknown id answers empty.
TEST_F(SessionTest, ReleaseFunctionsWithoutSessionCreateNothing) {
    for (const char* function : {"KelvaneClose", "KelvaneRelease", "KelvaneForceRelease"}) {
        SCOPED_TRACE(function);
        Reply reply = dispatch(fakeRequest("FakeVersion", function), kOrigin);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply["SessionID"].value_or("").size(), 12u);
        EXPECT_TRUE(dispatch(withKey(fakeRequest("FakeVersion", function), "SessionId", "GONE_SID"),
                             kOrigin)
                        .empty());
    }
    EXPECT_EQ(liveSessions(), 0);
    EXPECT_TRUE(folderEntries(slotFolder(0)).empty());
}

// Interleaved counts (a: 1, 2, 3; b: 1) show each session calls its own loaded copy with its own
// counter.
TEST_F(SessionTest, EachSessionKeepsItsOwnAdapterState) {
    std::string a = echoSession();
    std::string b = echoSession();
    EXPECT_EQ(call(a, "Count"), "1");
    EXPECT_EQ(call(a, "Count"), "2");
    EXPECT_EQ(call(b, "Count"), "1");
    EXPECT_EQ(call(a, "Count"), "3");
}

TEST_F(SessionTest, HiddenResultReachesThePageButNotTheLog) {
    std::string id = echoSession();
    LogWatch watch;
    Request request = withKey(fakeRequest("FakeVersion", "Reverse"), "SessionId", id);
    request["Data"] = "ABC-hidden-987";
    // hide_result is read ignoring case; "TRUE" hides the result.
    request["hide_result"] = "TRUE";
    Reply reply = dispatch(request, kOrigin);
    EXPECT_EQ(reply["result"], "789-neddih-CBA");
    std::string log = watch.added();
    EXPECT_EQ(log.find("789-neddih-CBA"), std::string::npos);
    // The hidden result is logged as one asterisk per character: 14 characters give 14 asterisks.
    EXPECT_NE(log.find(" Component result: **************"), std::string::npos);

    request["hide_result"] = "false";
    request["Data"] = "shown-123";
    EXPECT_EQ(dispatch(request, kOrigin)["result"], "321-nwohs");
    EXPECT_NE(watch.added().find(" Component result: 321-nwohs"), std::string::npos);

    // An answer with a line feed starts on a line of its own.
    EXPECT_EQ(call(id, "TwoLines"), "first line\nsecond line");
    // An answer containing a line feed is logged from the start of a new line after the label.
    EXPECT_NE(watch.added().find(" Component result:\nfirst line\nsecond line"), std::string::npos);
}

TEST_F(SessionTest, WindowRaisingKeysAreLoggedAndTheCallStillRuns) {
    std::string id = echoSession();
    LogWatch watch;
    Request request = withKey(fakeRequest("FakeVersion", "Count"), "SessionId", id);
    // With both keys true, only the component-UI setting is logged. With topuidetect false, the
    // all-system setting appears instead. The call still answers because the raising stub starts
    // nothing.
    request["topuidetect"] = "true";
    request["topuialldetect"] = "true";
    EXPECT_EQ(dispatch(request, kOrigin)["result"], "1");
    std::string log = watch.added();
    EXPECT_NE(log.find("Set top component UI: Enable"), std::string::npos);
    EXPECT_EQ(log.find("Set top all system UI: Enable"), std::string::npos);
    request["topuidetect"] = "false";
    EXPECT_EQ(dispatch(request, kOrigin)["result"], "2");
    EXPECT_NE(watch.added().find("Set top all system UI: Enable"), std::string::npos);
}

TEST_F(SessionTest, ValueStoreFunctionsWithoutLiveSessionGoToTheAdapter) {
    LogWatch watch;
    Reply first = dispatch(fakeRequest("FakeVersion", "getKelvaneValue"), kOrigin);
    EXPECT_EQ(first["result"], "FAKE:getKelvaneValue");
    // The request had no SessionId, so a session was created and its generated id answered.
    EXPECT_EQ(first.count("SessionID"), 1u);
    // A stored value is a secret wherever it comes from: the log shows
    // only its length.
    EXPECT_EQ(watch.added().find("FAKE:getKelvaneValue"), std::string::npos);
    // "FAKE:getKelvaneValue" is 20 characters, hence 20 asterisks.
    EXPECT_NE(watch.added().find(" Component result: " + std::string(20, '*')), std::string::npos);
    // An unknown id with setKelvaneValue creates a session under that id and passes the call to
    // the adapter.
    Request set = withKey(fakeRequest("FakeVersion", "setKelvaneValue"), "SessionId", "NEW_SID");
    EXPECT_EQ(dispatch(set, kOrigin)["result"], "FAKE:setKelvaneValue");
}

TEST_F(SessionTest, ValueStoreAnswersOnLiveSessions) {
    const std::string trade = echoSession(kOrigin);
    const std::string other = echoSession(kOtherOrigin);
    LogWatch watch;
    // domain_list names other.example, so only origins whose host matches it may read the value
    // back. A timeout of 0 means none.
    const Request set = {{"SessionId", trade}, {"FunctionName", "setKelvaneValue"},
                         {"channel", "quote"}, {"domain_list", "other.example"},
                         {"timeout", "0"},     {"value", "stored-9d1e"}};
    EXPECT_EQ(dispatch(set, kOrigin), onlyResult("0"));
    // Both the function name and the channel are matched ignoring case.
    Request get = {{"SessionId", other}, {"FunctionName", "GETKELVANEVALUE"}, {"channel", "Quote"}};
    EXPECT_EQ(dispatch(get, kOtherOrigin), onlyResult("stored-9d1e"));
    // The origin that stored it is not in the list.
    get["SessionId"] = trade;
    // A refused origin gets the same empty answer as an unknown channel, so the two cases look
    // alike to the page.
    EXPECT_EQ(dispatch(get, kOrigin), onlyResult(""));
    get["channel"] = "unknown";
    EXPECT_EQ(dispatch(get, kOrigin), onlyResult(""));

    const std::string log = watch.added();
    EXPECT_EQ(log.find("stored-9d1e"), std::string::npos);
    // The value is shown as eight asterisks whatever its length, followed by its real length:
    // "stored-9d1e" is 11 bytes.
    EXPECT_NE(log.find("value: ******** (11 bytes)"), std::string::npos);
    EXPECT_NE(log.find("reset Kelvane Json at file: dispatch.cpp"), std::string::npos);
    EXPECT_EQ(log.find("FAKE:"), std::string::npos); // the adapter was not asked
}

TEST_F(SessionTest, ValueStoreRequestKeys) {
    const std::string id = echoSession();
    const Request base = {{"SessionId", id},
                          {"FunctionName", "setKelvaneValue"},
                          {"channel", "c"},
                          {"domain_list", "trade.example"},
                          {"value", "v"}};
    struct Case {
        const char* key;
        std::optional<std::string> text; // nothing: the key is left out
        std::string result;
        int timeoutMinutes; // -1: nothing is stored
    };
    // Timeout cases: absent gives 0, "true" gives 1 and "FALSE" gives 0. "15 minutes" gives its
    // leading number, 15, and a number too large gives INT32_MAX. A negative number is refused
    // with 61005, as is any missing channel, domain_list or value, and nothing is stored.
    const Case cases[] = {
        {"timeout", std::nullopt, "0", 0},
        {"timeout", "true", "0", 1},
        {"timeout", "FALSE", "0", 0},
        {"timeout", "15 minutes", "0", 15},
        {"timeout", "99999999999", "0", INT32_MAX},
        {"timeout", "-2", "61005", -1},
        {"channel", std::nullopt, "61005", -1},
        {"domain_list", std::nullopt, "61005", -1},
        {"value", std::nullopt, "61005", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text.value_or("<absent>"));
        // The entry is cleared each time so an accepted case stores into entry 0 and a refused
        // case can be seen to leave it empty.
        kelvane_session::clearValueEntry(0);
        Request request = base;
        request.erase(c.key);
        if (c.text)
            request[c.key] = *c.text;
        EXPECT_EQ(dispatch(request, kOrigin), onlyResult(c.result));
        const kelvane_session::ValueEntry& entry = kelvane_session::valueEntry(0);
        if (c.timeoutMinutes >= 0) {
            ASSERT_NE(entry.channel, nullptr);
            EXPECT_EQ(entry.timeoutMinutes, c.timeoutMinutes);
        } else {
            EXPECT_EQ(entry.channel, nullptr);
        }
    }
    // A get without a channel is refused with 61005.
    EXPECT_EQ(dispatch({{"SessionId", id}, {"FunctionName", "getKelvaneValue"}}, kOrigin),
              onlyResult("61005"));
}

TEST_F(SessionTest, StoredValueThatNoLongerDeciphersAnswers61001) {
    // The two keys differ in their first byte. The value is stored under one key and read under
    // the other, and the test expects 61001 for a value that does not decipher.
    const unsigned char key[32] = {7};
    const unsigned char otherKey[32] = {8};
    const unsigned char iv[16] = {};
    const std::string id = echoSession();
    kelvane_session::setValueKeyForTests(key, iv);
    Request request = {{"SessionId", id},
                       {"FunctionName", "setKelvaneValue"},
                       {"channel", "c"},
                       {"domain_list", "trade.example"},
                       {"value", "v"}};
    EXPECT_EQ(dispatch(request, kOrigin), onlyResult("0"));
    kelvane_session::setValueKeyForTests(otherKey, iv);
    request["FunctionName"] = "getKelvaneValue";
    EXPECT_EQ(dispatch(request, kOrigin), onlyResult("61001"));
}

TEST_F(SessionTest, InstallerVersionIsReadFromTheDataFolderOnly) {
    const std::string data = kelvane_session::sessionCopyPath();
    writeFile(data + "/SetupVersion.txt", "3.1.4.1");
    std::string outside = makeTempFolder("outside") + "/secretVersion.txt";
    writeFile(outside, "must not be read");
    std::filesystem::create_symlink(outside, data + "/LinkVersion.txt");
    // The file holds 80 sevens. The long-name case below expects only 63 of them.
    writeFile(data + "/" + std::string(70, 'L') + "Version.txt", std::string(80, '7'));

    struct Case {
        const char* installerName;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"Setup.exe", "3.1.4.1"},      {"Setup", "3.1.4.1"},
        {"../../Setup", std::nullopt}, // cleaned to "....Setup": no such file
        {"Link", std::nullopt},        {"Absent", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installerName);
        Request request =
            withKey(fakeRequest("FakeVersion", "KelvaneEcho"), "InstallerName", c.installerName);
        Reply reply = dispatch(request, kOrigin);
        EXPECT_EQ(reply["result"], "0");
        if (c.version) {
            EXPECT_EQ(reply["InstallerVersion"], c.version);
            // A later echo on the live session answers the same InstallerVersion.
            Reply live = dispatch(
                {{"SessionId", reply["SessionID"].value_or("")}, {"FunctionName", "KelvaneEcho"}},
                kOrigin);
            EXPECT_EQ(live["InstallerVersion"], c.version);
        } else {
            EXPECT_EQ(reply.count("InstallerVersion"), 0u);
        }
        releaseAllSessions();
    }
    // A 70-character name is kept whole, so the file is found. The answered version is cut to 63
    // characters.
    Reply reply = dispatch(
        withKey(fakeRequest("FakeVersion", "KelvaneEcho"), "InstallerName", std::string(70, 'L')),
        kOrigin);
    EXPECT_EQ(reply["InstallerVersion"], std::string(63, '7'));
}

TEST_F(SessionTest, MissingMapOrOriginGivesNoReply) {
    // A null request map or a null origin gives a null reply.
    EXPECT_EQ(dispatchRequest(nullptr, kOrigin), nullptr);
    JsonMap* map = parseJsonMap("{\"FunctionName\": \"KelvaneEcho\"}");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(dispatchRequest(map, nullptr), nullptr);
    freeJsonMap(map);
}

TEST_F(SessionTest, OldestSessionAmongUsedEntries) {
    EXPECT_EQ(findOldestSession(), -1);
    std::string a = echoSession();
    std::string b = echoSession();
    std::string c = echoSession();
    EXPECT_EQ(findOldestSession(), 0);
    // Releasing slot 0 leaves slot 1 as the oldest created.
    dispatch({{"SessionId", a}, {"FunctionName", "KelvaneForceRelease"}}, kOrigin);
    EXPECT_EQ(findOldestSession(), 1);
    // The freed slot 0 takes the next session, which is the youngest.
    echoSession();
    EXPECT_EQ(findOldestSession(), 1);
    // Out-of-range indexes, -1 and KELVANE_SESSION_COUNT, are ignored.
    releaseSession(-1); // nothing happens
    releaseSession(KELVANE_SESSION_COUNT);
    EXPECT_EQ(liveSessions(), 3);
    (void)b;
    (void)c;
}

} // namespace
