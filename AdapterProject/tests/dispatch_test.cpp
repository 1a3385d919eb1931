// The entry points and the dispatcher, through loaded copies of the adapter
// and the recording component: lookup by index and by name, the system
// functions, the error answers, parameter reading and the life of the
// component object.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "adapter_loader.h"

using namespace adapter_test;

namespace {

// Expected answer of Kelvane_GetVersion, whether it is reached by name, by index -1 or through the
// text entry. It is compared byte for byte, so any change in the version the adapter reports
// breaks these tests.
const char kVersion[] = "2,0,23,1107";

// One recording component serves every test in this fixture. Its call log, failing member and
// null-text switch outlast a single test, so each test starts and ends with a reset and no setting
// leaks into the next one.
class AdapterDispatch : public ::testing::Test {
protected:
    // Registering again on every SetUp puts the class back even if an earlier test left it
    // unregistered. Without that, later tests would only see the creation-failure answer.
    void SetUp() override {
        component().registerServer();
        // The reset leaves the created and alive counters alone. That is why the tests compare
        // created() against a reading taken at their own start, not against a fixed number.
        component().reset();
    }
    // Resetting at teardown as well means a failing member or the null-text switch set by one test
    // cannot reach the next.
    void TearDown() override { component().reset(); }
    static FakeComponent& component() { return FakeComponent::instance(); }
    // Returns the log gathered since the last reset and then clears it. Each check therefore sees
    // only what the calls just before it produced, and an empty string means the component was
    // never reached.
    std::string takeCalls() {
        std::string calls = component().calls();
        component().reset();
        return calls;
    }
};

// Every RQCAPIVerify parameter is keyed by its name, and each value is distinct. The log then
// shows which key fed which argument position.
const Entries kVerifyKeys = {{"strSignature", "sig"}, {"bData", "data"},  {"strSubject", "CN=x"},
                             {"Flags", "1"},          {"iKeyUsage", "2"}, {"nTime", "3"}};
// The line the fake writes for that call: the member name, then the arguments separated by '|',
// then a newline. The integer parameters 1, 2 and 3 appear as decimal text.
const char kVerifyCall[] = "RQCAPIVerify(sig|data|CN=x|1|2|3)\n";

} // namespace

// ---- Lookup ---------------------------------------------------------------

TEST_F(AdapterDispatch, IndexAndNameTogetherCallThatFunction) {
    // Each AdapterCopy is its own loaded adapter, so its dispatcher state and component object are
    // separate from those of any other copy.
    AdapterCopy adapter;
    // Index 17 and the name both designate RQCAPIVerify. "7" is the number the fake writes into
    // every integer result.
    EXPECT_EQ(adapter.callIndex(17, "RQCAPIVerify", kVerifyKeys), "7");
    EXPECT_EQ(takeCalls(), kVerifyCall);
}

TEST_F(AdapterDispatch, AnIndexOfAnotherFunctionFallsBackToTheName) {
    AdapterCopy adapter;
    // Index 19 is RQCAPIDecrypt: the name decides.
    EXPECT_EQ(adapter.callIndex(19, "RQCAPIVerify", kVerifyKeys), "7");
    EXPECT_EQ(takeCalls(), kVerifyCall);
    // Without an index, entry 0 is compared and the name decides.
    EXPECT_EQ(adapter.call("RQCAPIVerify", kVerifyKeys), "7");
    EXPECT_EQ(takeCalls(), kVerifyCall);
}

// The table ends below 119. The negative values tried are all indexes other than the system
// indexes -1 and -3. None of them may produce an error; each falls through to the name lookup.
TEST_F(AdapterDispatch, IndexesOutOfRangeFallBackToTheName) {
    AdapterCopy adapter;
    for (int index : {119, 120, 1000, -2, -4, -1000}) {
        // The streamed index labels a failing iteration with the value that caused it.
        EXPECT_EQ(adapter.callIndex(index, "GetErrorCode"), "7") << index;
        EXPECT_EQ(takeCalls(), "GetErrorCode()\n") << index;
    }
    // A KelvaneFunctionIndex entry that is not a number is treated like an absent index, so the
    // name still decides.
    EXPECT_EQ(adapter.call("GetErrorCode", {{"KelvaneFunctionIndex", "not a number"}}), "7");
}

TEST_F(AdapterDispatch, NamesMatchWithoutCase) {
    AdapterCopy adapter;
    // A lowercase name still reaches RQCAPIVerify, and the log carries the member's own spelling.
    // Case is ignored only while matching.
    EXPECT_EQ(adapter.call("rqcapiverify", kVerifyKeys), "7");
    EXPECT_EQ(takeCalls(), kVerifyCall);
    EXPECT_EQ(adapter.callIndex(17, "RQCAPIVERIFY", kVerifyKeys), "7");
    EXPECT_EQ(takeCalls(), kVerifyCall);
    // Matching without case covers the system function names too, not only the component's
    // members.
    EXPECT_EQ(adapter.call("kelvane_getversion"), kVersion);
}

TEST_F(AdapterDispatch, UnknownNamesAnswer61005WithoutCallingTheComponent) {
    AdapterCopy adapter;
    // Each name is a near miss: empty, one letter short, an extra suffix, a known name behind a
    // prefix, or a system-looking name. All must be refused as exact mismatches.
    for (const char* name : {"NoSuchFunction", "", "RQCAPIVerif", "RQCAPIVerify2", "KelvaneEcho",
                             "ComponentAPI_RQCAPIVerify"}) {
        EXPECT_EQ(adapter.call(name), "61005") << name;
        // Index 17 belongs to RQCAPIVerify, yet a wrong name is still refused. For component
        // functions the index is only used when its entry's name matches.
        EXPECT_EQ(adapter.callIndex(17, name), "61005") << name;
        EXPECT_EQ(adapter.callIndex(500, name), "61005") << name;
    }
    // A name of 300 repeated letters must be refused in the same way.
    EXPECT_EQ(adapter.call(std::string(300, 'R')), "61005");
    // An empty log after all these calls shows that none of them reached the component.
    EXPECT_EQ(takeCalls(), "");
}

// ---- The system functions -------------------------------------------------

TEST_F(AdapterDispatch, GetVersionAnswersByNameByIndexAndAsText) {
    AdapterCopy adapter;
    EXPECT_EQ(adapter.call("Kelvane_GetVersion"), kVersion);
    // Adding AdapterJsonKeyCheck does not change the answer of a system function.
    EXPECT_EQ(adapter.callIndex(-1, "Kelvane_GetVersion", {{"AdapterJsonKeyCheck", "true"}}),
              kVersion);
    // The index alone decides for the system functions.
    EXPECT_EQ(adapter.callIndex(-1, "anything"), kVersion);
    // On the text entry, the FunctionName key of the JSON object selects the function.
    EXPECT_EQ(adapter.callText(R"({"FunctionName": "Kelvane_GetVersion"})"), kVersion);
    // The version is answered without any component member being called.
    EXPECT_EQ(takeCalls(), "");
}

TEST_F(AdapterDispatch, ReleaseEndsTheComponentAndTheNextCallCreatesANewOne) {
    AdapterCopy adapter;
    // Taken as a baseline because the creation count is never reset between tests.
    const int createdBefore = component().created();
    // The first call creates the component object. The get that follows proves the value was kept
    // by that same object.
    EXPECT_EQ(adapter.call("PutHashAlgorithm", {{"pVal", "sha256"}}), "0");
    EXPECT_EQ(adapter.call("GetHashAlgorithm"), "sha256");
    // Exactly one creation for both calls shows that the adapter keeps its object and reuses it.
    EXPECT_EQ(component().created(), createdBefore + 1);
    EXPECT_EQ(component().alive(), 1);

    // Release by index -3 answers the empty text. The alive count dropping to 0 shows the adapter
    // held the only reference.
    EXPECT_EQ(adapter.callIndex(-3, "Kelvane_Release", {{"AdapterJsonKeyCheck", "true"}}), "");
    EXPECT_EQ(component().alive(), 0);

    // A new object: what was set before the release is gone.
    EXPECT_EQ(adapter.call("GetHashAlgorithm"), "");
    // The get after the release had to create a second object, and that object's property starts
    // empty.
    EXPECT_EQ(component().created(), createdBefore + 2);
    EXPECT_EQ(component().alive(), 1);

    // By name, and by index with any name.
    EXPECT_EQ(adapter.call("Kelvane_Release"), "");
    // Release by name drops the object just as release by index does.
    EXPECT_EQ(component().alive(), 0);
    // This call creates an object again. The index-only release right after it destroys that
    // object, whatever name is given.
    EXPECT_EQ(adapter.call("GetErrorCode"), "7");
    EXPECT_EQ(adapter.callIndex(-3, "whatever"), "");
    EXPECT_EQ(component().alive(), 0);
}

TEST_F(AdapterDispatch, UnloadingACopyReleasesItsComponent) {
    // Unloading a copy must release the component object it still holds, bringing the alive count
    // back to 0.
    auto adapter = std::make_unique<AdapterCopy>();
    EXPECT_EQ(adapter->call("GetErrorCode"), "7");
    EXPECT_EQ(component().alive(), 1);
    adapter->unload();
    EXPECT_EQ(component().alive(), 0);
}

TEST_F(AdapterDispatch, WithoutARegisteredComponentEveryCallAnswers61905UntilItIsRegistered) {
    // With the class unregistered, creating the object fails, so the adapter has no component at
    // all.
    component().unregisterServer();
    AdapterCopy adapter;
    // Every entry and every function, the system ones included, answers 61905 while creation
    // fails.
    EXPECT_EQ(adapter.call("GetErrorCode"), "61905");
    EXPECT_EQ(adapter.call("Kelvane_GetVersion"), "61905");
    EXPECT_EQ(adapter.callIndex(-1, "Kelvane_GetVersion"), "61905");
    EXPECT_EQ(adapter.callText(R"({"FunctionName": "GetErrorCode"})"), "61905");
    // None of these attempts left an object alive.
    EXPECT_EQ(component().alive(), 0);

    // Creation is tried again on every call.
    component().registerServer();
    // The same copy succeeds without being reloaded, so the earlier failures left nothing cached.
    EXPECT_EQ(adapter.call("GetErrorCode"), "7");
    EXPECT_EQ(component().alive(), 1);
}

// ---- The entry points -------------------------------------------------------

TEST_F(AdapterDispatch, JsonTextEntryReadsTheNameFromTheText) {
    AdapterCopy adapter;
    // All keys of the JSON object other than FunctionName become parameters. The component
    // receives the same arguments as with the map entry, so the log line matches.
    EXPECT_EQ(adapter.callText(R"({"FunctionName": "RQCAPIVerify", "strSignature": "sig",)"
                               R"( "bData": "data", "strSubject": "CN=x", "Flags": "1",)"
                               R"( "iKeyUsage": "2", "nTime": "3"})"),
              "7");
    EXPECT_EQ(takeCalls(), kVerifyCall);
    // The key is found without regard to case.
    EXPECT_EQ(adapter.callText(R"({"functionname": "GetErrorCode"})"), "7");
    EXPECT_EQ(takeCalls(), "GetErrorCode()\n");
}

TEST_F(AdapterDispatch, JsonTextEntryFailures) {
    AdapterCopy adapter;
    // An object without the FunctionName key gets the unknown-name answer, not the empty one.
    EXPECT_EQ(adapter.callText(R"({"Function": "GetErrorCode"})"), "61005");
    EXPECT_EQ(adapter.callText(R"({"FunctionName": "Nope"})"), "61005");
    // Texts the tokenizer refuses answer nothing at all.
    EXPECT_EQ(adapter.callText(R"({"FunctionName": "GetErrorCode")"), "");
    EXPECT_EQ(adapter.callText(R"({"FunctionName": "GetErr)"), "");
    // An empty object is refused like malformed text, so it answers empty rather than 61005.
    EXPECT_EQ(adapter.callText("{}"), "");
    // A null text pointer must still yield a valid pointer to an empty string, never null.
    const char* answer = adapter.callTextRaw(nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "");
    EXPECT_EQ(takeCalls(), "");
}

TEST_F(AdapterDispatch, MapEntryTakesTheNameOnlyFromItsArgument) {
    AdapterCopy adapter;
    // On the map entry a FunctionName key inside the map is ignored. The name argument decides, so
    // GetErrorCode is called, not RQCAPIDecrypt.
    EXPECT_EQ(adapter.call("GetErrorCode", {{"FunctionName", "RQCAPIDecrypt"}}), "7");
    EXPECT_EQ(takeCalls(), "GetErrorCode()\n");

    JsonMap* map = buildMap({{"FunctionName", "GetErrorCode"}});
    // With a null name the map is not searched for one, so the answer is empty and nothing is
    // called.
    const char* answer = adapter.callRaw(map, nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "");
    // A null map with a valid name also answers empty and does not call the component.
    answer = adapter.callRaw(nullptr, "GetErrorCode");
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "");
    // The test built the map and frees it itself, which shows the adapter only borrowed it.
    freeJsonMap(map);
    EXPECT_EQ(takeCalls(), "");
}

TEST_F(AdapterDispatch, TheMapIsOnlyRead) {
    AdapterCopy adapter;
    JsonMap* map = buildMap(kVerifyKeys);
    // The count and the first value are copied before the call, so any change the adapter made in
    // place would show.
    const int count = map->count;
    const std::string firstValue = map->entries[0].value;
    EXPECT_STREQ(adapter.callRaw(map, "RQCAPIVerify"), "7");
    EXPECT_EQ(map->count, count);
    EXPECT_EQ(map->entries[0].value, firstValue);
    freeJsonMap(map);
}

// ---- Parameters ---------------------------------------------------------------

struct IntegerCase {
    // Text placed in the codepage key.
    const char* sent;
    // Decimal value the component logged for the int32 argument.
    const char* received;
};

TEST_F(AdapterDispatch, IntegerParametersAreReadAsDecimal) {
    // Reading is in base 10. Leading spaces are skipped and reading stops at the first non-digit.
    // No digits gives 0, values beyond the int32 range stop at its limits, and true or false in
    // any case give 1 or 0.
    const IntegerCase cases[] = {
        {"262144", "262144"}, // 0x40000 sent in decimal
        {"0x40000", "0"},     // hexadecimal is not read
        {"TRUE", "1"},
        {"false", "0"},
        {"12abc", "12"},
        {"-5", "-5"},
        {"  42", "42"},
        {"", "0"},
        {"2147483647", "2147483647"},
        {"99999999999", "2147483647"}, // a 32-bit reading stops at the limit
        {"-99999999999", "-2147483648"},
    };
    AdapterCopy adapter;
    for (const IntegerCase& c : cases) {
        // SetCodePage has no result, so the answer is always "0". Only its log line shows the
        // value that was read.
        EXPECT_EQ(adapter.call("SetCodePage", {{"codepage", c.sent}}), "0") << c.sent;
        EXPECT_EQ(takeCalls(), std::string("SetCodePage(") + c.received + ")\n") << c.sent;
    }
}

TEST_F(AdapterDispatch, StringParametersArriveAsSent) {
    AdapterCopy adapter;
    // Strings pass unchanged: text that looks like a number or a boolean, the empty string,
    // non-ASCII UTF-8 bytes, and a '|' that the log cannot tell apart from its separator.
    for (const char* sent : {"true", "0x40000", "", "\xE6\xB8\xAC\xE8\xA9\xA6 CN=Ann", "a|b"}) {
        EXPECT_EQ(adapter.call("RQCAPISetDlgLogo", {{"strLog", sent}}), "0") << sent;
        EXPECT_EQ(takeCalls(), std::string("RQCAPISetDlgLogo(") + sent + ")\n") << sent;
    }
}

TEST_F(AdapterDispatch, FlagKeysAreDecodedBeforeTheCall) {
    AdapterCopy adapter;
    // A key made of a parameter name plus _KelvaneBase64Flag, set to true, makes the adapter
    // Base64-decode that parameter's value before the call, so YWJj arrives as abc.
    EXPECT_EQ(adapter.call("RQCAPISetDlgLogo",
                           {{"strLog", "YWJj"}, {"strLog_KelvaneBase64Flag", "true"}}),
              "0");
    EXPECT_EQ(takeCalls(), "RQCAPISetDlgLogo(abc)\n");
}

TEST_F(AdapterDispatch, ThePemTitleIsAVariantStringOrNull) {
    AdapterCopy adapter;
    EXPECT_EQ(adapter.call("RQXCAPIEncode", {{"strData", "abc"}, {"strPemTitle", "CERTIFICATE"}}),
              "text from RQXCAPIEncode");
    // strPemTitle is passed as a VARIANT holding a string. When the key is absent, that string
    // variant holds a null string (V:<null>) rather than having another type.
    EXPECT_EQ(takeCalls(), "RQXCAPIEncode(abc|V:CERTIFICATE)\n");
    EXPECT_EQ(adapter.call("RQXCAPIDecode", {{"strEncoded", "abc"}}), "text from RQXCAPIDecode");
    EXPECT_EQ(takeCalls(), "RQXCAPIDecode(abc|V:<null>)\n");
}

struct KeyCheckCase {
    // Null stands for an absent key.
    const char* value; // null: the key is absent
    // True when the call must be refused for the missing key.
    bool checked;
};

TEST_F(AdapterDispatch, OnlyAKeyCheckOfTrueStopsACallWithAMissingKey) {
    // Only "true" in any letter case turns the check on. "1", "yes", the empty string and an
    // absent key do not.
    const KeyCheckCase cases[] = {
        {"true", true}, {"TRUE", true}, {"True", true},   {"false", false},
        {"1", false},   {"", false},    {nullptr, false}, {"yes", false},
    };
    AdapterCopy adapter;
    // Drops the last entry, nTime, so exactly one key the function needs is missing.
    Entries withoutTime(kVerifyKeys.begin(), kVerifyKeys.end() - 1);
    for (const KeyCheckCase& c : cases) {
        Entries entries = withoutTime;
        if (c.value != nullptr)
            entries.emplace_back("AdapterJsonKeyCheck", c.value);
        const std::string label = c.value != nullptr ? c.value : "(absent)";
        if (c.checked) {
            // With the check on, the missing key answers 61016 and the component is not called.
            EXPECT_EQ(adapter.call("RQCAPIVerify", entries), "61016") << label;
            EXPECT_EQ(takeCalls(), "") << label;
        } else {
            EXPECT_EQ(adapter.call("RQCAPIVerify", entries), "7") << label;
            // Without the check, the missing integer parameter is passed as 0.
            EXPECT_EQ(takeCalls(), "RQCAPIVerify(sig|data|CN=x|1|2|0)\n") << label;
        }
    }
    // With every key present the check lets the call through.
    Entries complete = kVerifyKeys;
    complete.emplace_back("AdapterJsonKeyCheck", "true");
    EXPECT_EQ(adapter.call("RQCAPIVerify", complete), "7");
    EXPECT_EQ(takeCalls(), kVerifyCall);
}

TEST_F(AdapterDispatch, AFunctionWithoutParametersIsNeverStoppedByTheKeyCheck) {
    AdapterCopy adapter;
    // A function with no parameters has no key to miss, so the check lets it through.
    EXPECT_EQ(adapter.call("GetErrorCode", {{"AdapterJsonKeyCheck", "true"}}), "7");
    EXPECT_EQ(takeCalls(), "GetErrorCode()\n");
}

// ---- Results ------------------------------------------------------------------

TEST_F(AdapterDispatch, AFailedComponentCallAnswers61011) {
    AdapterCopy adapter;
    for (const char* member :
         {"RQCAPIDecrypt", "SetCodePage", "RQXCAPIGetCertsEx", "GetErrorCode"}) {
        // Each member covers a different result kind: text, none, list and integer. A failed
        // HRESULT answers 61011 whatever the kind.
        component().failMember(member);
        EXPECT_EQ(adapter.call(member), "61011") << member;
    }
    // Both property spellings reach put_HashAlgorithm, so one failure setting covers both calls.
    component().failMember("put_HashAlgorithm");
    EXPECT_EQ(adapter.call("PutHashAlgorithm", {{"pVal", "x"}}), "61011");
    EXPECT_EQ(adapter.call("KelvaneProperty_propput_HashAlgorithm", {{"PropertyParameter", "x"}}),
              "61011");
    // The next call is not affected.
    component().failMember("");
    EXPECT_EQ(adapter.call("GetErrorCode"), "7");
}

TEST_F(AdapterDispatch, ANullTextResultGivesTheEmptyAnswer) {
    AdapterCopy adapter;
    // Text results now come back as null strings, and the adapter gives the empty answer instead
    // of failing.
    component().nullTexts(true);
    EXPECT_EQ(adapter.call("RQCAPIDecrypt", {{"strCipher", "x"}}), "");
    EXPECT_EQ(adapter.call("RQGetTempPath"), "");
}

TEST_F(AdapterDispatch, ListResultsEndEachElementWithASemicolon) {
    AdapterCopy adapter;
    // The fake's list holds "A", the integer 5 and "C". Each element is written as text and
    // followed by ';', the last one included.
    EXPECT_EQ(adapter.call("RQXCAPIGetCertsEx"), "A;5;C;");
    EXPECT_EQ(adapter.call("RQXCAPIGetCertSubject"), "A;5;C;");
}

TEST_F(AdapterDispatch, PropertiesAnswerTextOrNumberUnderBothNames) {
    AdapterCopy adapter;
    // The KelvaneProperty_propput and Put spellings both set a property, and the propget and Get
    // spellings both read it, all on the same object. Numbers come back as decimal text, negatives
    // included.
    EXPECT_EQ(adapter.call("KelvaneProperty_propput_providerType", {{"PropertyParameter", "24"}}),
              "0");
    EXPECT_EQ(adapter.call("GetproviderType"), "24");
    EXPECT_EQ(adapter.call("PutproviderType", {{"pVal", "-3"}}), "0");
    EXPECT_EQ(adapter.call("KelvaneProperty_propget_providerType"), "-3");
    EXPECT_EQ(adapter.call("PutfriendlyName", {{"pVal", "My key"}}), "0");
    EXPECT_EQ(adapter.call("KelvaneProperty_propget_friendlyName"), "My key");
}

// ---- Copies -------------------------------------------------------------------

TEST_F(AdapterDispatch, TwoLoadedCopiesKeepSeparateState) {
    AdapterCopy first;
    AdapterCopy second;
    // Each copy creates its own object on its first call, so the alive count reaches 2.
    EXPECT_EQ(first.call("PutHashAlgorithm", {{"pVal", "sha256"}}), "0");
    EXPECT_EQ(second.call("PutHashAlgorithm", {{"pVal", "md5"}}), "0");
    EXPECT_EQ(component().alive(), 2);
    EXPECT_EQ(first.call("GetHashAlgorithm"), "sha256");
    EXPECT_EQ(second.call("GetHashAlgorithm"), "md5");

    // Each copy owns its result text: a call into one leaves the other's.
    JsonMap* map = buildMap({});
    // Both raw pointers are kept. Each copy writes its answer into its own buffer, so the second
    // call cannot overwrite the first.
    const char* versionAnswer = first.callRaw(map, "Kelvane_GetVersion");
    const char* secondAnswer = second.callRaw(map, "GetHashAlgorithm");
    EXPECT_NE(versionAnswer, secondAnswer);
    EXPECT_STREQ(versionAnswer, kVersion);
    EXPECT_STREQ(secondAnswer, "md5");
    freeJsonMap(map);

    // Releasing one leaves the other initialised, with its component.
    EXPECT_EQ(first.call("Kelvane_Release"), "");
    // Releasing the first copy's object leaves the second copy's object alive.
    EXPECT_EQ(component().alive(), 1);
    EXPECT_EQ(second.call("GetHashAlgorithm"), "md5");
    // The first copy creates a fresh object with an empty property, so the alive count is back at
    // 2.
    EXPECT_EQ(first.call("GetHashAlgorithm"), "");
    EXPECT_EQ(component().alive(), 2);
}
