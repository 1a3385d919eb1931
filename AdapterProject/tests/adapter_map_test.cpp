// The dispatch table: the name order, registration rules and the binary
// search over the sorted table.
#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "adapter_map.h"
#include "component_functions.h"

using namespace qo::adapter;

namespace {

// Lets unique_ptr release a table through freeAdapterMap.
struct MapDeleter {
    void operator()(KelvaneAdapterMap* map) const { freeAdapterMap(map); }
};
using MapPtr = std::unique_ptr<KelvaneAdapterMap, MapDeleter>;

// Distinct empty handlers: the tests tell entries apart by comparing function addresses.
void handlerA(const JsonMap*) {}
void handlerB(const JsonMap*) {}
void systemHandler(const JsonMap*) {}

// The table as the adapter builds it: the published functions, then the two
// system functions, sorted.
MapPtr fullTable() {
    // Sorting comes after every registration, because the binary search assumes a sorted table.
    MapPtr map(createAdapterMap());
    registerComponentFunctions(map.get());
    registerAdapterFunction(map.get(), "Kelvane_GetVersion", systemHandler);
    registerAdapterFunction(map.get(), "Kelvane_Release", systemHandler);
    sortAdapterMap(map.get());
    return map;
}

AdapterHandler find(const KelvaneAdapterMap* map, const std::string& name) {
    // Searches the whole table with inclusive bounds; an empty table would pass -1 as the upper
    // bound.
    return BinarySearchKelvaneAdapterMap(map, name.c_str(), 0, map->count - 1);
}

std::string lower(std::string text) {
    // tolower takes an unsigned char value, hence the cast for bytes above 127.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

struct CompareCase {
    const char* a;
    const char* b;
    // The test demands exactly -1, 0 or 1, not just the sign.
    int expected;
};

TEST(AdapterNameOrder, ComparesLoweredCharactersThenLength) {
    const CompareCase cases[] = {
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"ABC", "abc", 0},
        {"GetErrorCode", "geterrorcode", 0},
        {"abc", "abcd", -1}, // a prefix sorts first
        {"abcd", "abc", 1},
        {"", "", 0},
        {"", "a", -1},
        // "_" lies between the upper- and lower-case letters: lowering
        // decides that it sorts before every letter.
        {"RQCAPI_X", "RQCAPIAuth", -1},
        {"RQCAPI_X", "RQCAPIAUTH", -1},
        {"Kelvane_Release", "KelvaneProperty_propget_KeySpec", -1},
        {"Zeta", "alpha", 1},
    };
    // Worked case: "RQCAPI_X" and "RQCAPIAuth" agree for six characters, then '_' (95) meets
    // lowered 'a' (97), giving -1. "Zeta" against "alpha" gives 1 because 'z' follows 'a',
    // although raw 'Z' precedes 'a'.
    for (const CompareCase& c : cases)
        EXPECT_EQ(compareAdapterNames(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(AdapterNameOrder, NullNamesCompareAs100) {
    // Either name null yields 100, a value outside the -1, 0, 1 ordering results.
    EXPECT_EQ(compareAdapterNames(nullptr, "a"), 100);
    EXPECT_EQ(compareAdapterNames("a", nullptr), 100);
}

TEST(AdapterRegistration, FirstRegistrationOfANameWins) {
    MapPtr map(createAdapterMap());
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(registerAdapterFunction(map.get(), "RQCAPIVerify", handlerA));
    // Duplicates are found ignoring case; the refused call leaves the first spelling and handler
    // in place.
    EXPECT_FALSE(registerAdapterFunction(map.get(), "rqcapiverify", handlerB));
    EXPECT_EQ(map->count, 1);
    EXPECT_STREQ(map->entries[0].name, "RQCAPIVerify");
    EXPECT_EQ(map->entries[0].handler, &handlerA);
}

TEST(AdapterRegistration, LongNamesAreCutTo127Characters) {
    MapPtr map(createAdapterMap());
    const std::string name(200, 'q');
    ASSERT_TRUE(registerAdapterFunction(map.get(), name.c_str(), handlerA));
    // The 200-character name is accepted, not refused, and stored as its first 127 characters.
    EXPECT_EQ(std::string(map->entries[0].name), name.substr(0, 127));
}

TEST(AdapterRegistration, RefusesNullsAndAFullTable) {
    MapPtr map(createAdapterMap());
    EXPECT_FALSE(registerAdapterFunction(nullptr, "x", handlerA));
    EXPECT_FALSE(registerAdapterFunction(map.get(), nullptr, handlerA));
    EXPECT_EQ(map->count, 0);
    // Fills the table to ADAPTER_MAP_CAPACITY, after which one more is refused and the count stays
    // at capacity.
    for (int i = 0; i < ADAPTER_MAP_CAPACITY; ++i)
        ASSERT_TRUE(
            registerAdapterFunction(map.get(), ("f" + std::to_string(i)).c_str(), handlerA));
    EXPECT_FALSE(registerAdapterFunction(map.get(), "one_more", handlerA));
    EXPECT_EQ(map->count, ADAPTER_MAP_CAPACITY);
}

TEST(AdapterTable, HoldsTheFunctionsInPublishedOrderBeforeSorting) {
    MapPtr map(createAdapterMap());
    // Registration does not sort: entry i is row i of the published list with row i's wrapper.
    registerComponentFunctions(map.get());
    ASSERT_EQ(map->count, COMPONENT_FUNCTION_COUNT);
    for (int i = 0; i < map->count; ++i) {
        EXPECT_STREQ(map->entries[i].name, componentFunctions()[i].name) << i;
        EXPECT_EQ(map->entries[i].handler, componentHandler(static_cast<std::size_t>(i))) << i;
    }
}

TEST(AdapterTable, SortsAll121NamesIgnoringCase) {
    MapPtr map = fullTable();
    // 119 published functions plus the two system functions make 121.
    ASSERT_EQ(map->count, COMPONENT_FUNCTION_COUNT + 2);

    std::vector<std::string> expected;
    for (const ComponentFunction& function : componentFunctions())
        expected.emplace_back(function.name);
    expected.emplace_back("Kelvane_GetVersion");
    expected.emplace_back("Kelvane_Release");
    // Lower-case byte order is the same order for these names.
    std::sort(expected.begin(), expected.end(),
              [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    for (int i = 0; i < map->count; ++i)
        EXPECT_EQ(map->entries[i].name, expected[static_cast<std::size_t>(i)]) << i;

    // A few neighbours where case or "_" decide.
    auto position = [&](const char* name) {
        // Linear scan by exact name; -1 means the name is absent.
        for (int i = 0; i < map->count; ++i) {
            if (std::string(map->entries[i].name) == name)
                return i;
        }
        return -1;
    };
    // A prefix sorts before its extension.
    EXPECT_LT(position("acceptPKCS7"), position("acceptPKCS7Ex"));
    // Raw bytes would put 'G' before 'e'; lowered, 'e' comes first.
    EXPECT_LT(position("enumProviders"), position("GetDecrypRtnCert"));
    // At the fourth character, 'd' precedes 'e'.
    EXPECT_LT(position("GetDecrypRtnCert"), position("GetErrorCode"));
    // At the eighth character, '_' precedes lowered 'p'.
    EXPECT_LT(position("Kelvane_Release"), position("KelvaneProperty_propget_DeleteRequestCert"));
    EXPECT_LT(position("RQCAPI_XGetUserCertificate"), position("RQCAPIAuth"));
}

TEST(AdapterTable, BinarySearchFindsEveryNameInAnyCase) {
    MapPtr map = fullTable();
    // Each published name is looked up as written, in lower case and in upper case, and must reach
    // that row's wrapper.
    for (std::size_t row = 0; row < componentFunctions().size(); ++row) {
        const std::string name = componentFunctions()[row].name;
        EXPECT_EQ(find(map.get(), name), componentHandler(row)) << name;
        EXPECT_EQ(find(map.get(), lower(name)), componentHandler(row)) << name;
        std::string upper = name;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(find(map.get(), upper), componentHandler(row)) << name;
    }
    EXPECT_EQ(find(map.get(), "Kelvane_GetVersion"), &systemHandler);
    EXPECT_EQ(find(map.get(), "kelvane_release"), &systemHandler);
}

TEST(AdapterTable, BinarySearchMissesNamesNotInTheTable) {
    MapPtr map = fullTable();
    // The empty name, a single letter, and names past either end all miss. So do near misses one
    // character short or long, a trailing space, and a '~' that sorts after every letter.
    for (const char* name :
         {"", "A", "aaa", "zzzz", "RQCAPIVerif", "RQCAPIVerifyX", "RQCAPIVerify ", "GetErrorCod",
          "Kelvane_", "Kelvane_GetVersion2", "KelvaneEcho", "UserBrowserZ", "~"}) {
        EXPECT_EQ(find(map.get(), name), nullptr) << name;
    }
}

TEST(AdapterTable, BinarySearchOnSmallTables) {
    MapPtr empty(createAdapterMap());
    // An empty table is searched with high below low and finds nothing.
    EXPECT_EQ(BinarySearchKelvaneAdapterMap(empty.get(), "x", 0, -1), nullptr);

    MapPtr one(createAdapterMap());
    registerAdapterFunction(one.get(), "only", handlerA);
    EXPECT_EQ(find(one.get(), "ONLY"), &handlerA);
    EXPECT_EQ(find(one.get(), "a"), nullptr);
    EXPECT_EQ(find(one.get(), "z"), nullptr);

    MapPtr two(createAdapterMap());
    registerAdapterFunction(two.get(), "b", handlerB);
    registerAdapterFunction(two.get(), "a", handlerA);
    // Registered as b then a; sorting puts a first so the search can find both.
    sortAdapterMap(two.get());
    EXPECT_EQ(find(two.get(), "a"), &handlerA);
    EXPECT_EQ(find(two.get(), "b"), &handlerB);
    // Names below the first entry and above the last entry miss.
    EXPECT_EQ(find(two.get(), "0"), nullptr);
    EXPECT_EQ(find(two.get(), "c"), nullptr);
    // A null table or a null name returns null instead of comparing.
    EXPECT_EQ(BinarySearchKelvaneAdapterMap(nullptr, "a", 0, 0), nullptr);
    EXPECT_EQ(BinarySearchKelvaneAdapterMap(two.get(), nullptr, 0, 1), nullptr);
}

TEST(AdapterTable, NameLongerThanASlotIsNotFoundByItsStoredPart) {
    // The slot keeps 127 characters; a longer name that agrees with them is a
    // different name and must not reach the stored entry's handler.
    MapPtr map(createAdapterMap());
    const std::string stored(127, 'm');
    registerAdapterFunction(map.get(), "a", handlerB);
    registerAdapterFunction(map.get(), stored.c_str(), handlerA);
    registerAdapterFunction(map.get(), "z", handlerB);
    sortAdapterMap(map.get());
    EXPECT_EQ(find(map.get(), stored), &handlerA);
    // Names of 128 and 131 characters agree with the stored 127 yet must miss, as a prefix sorts
    // before its extension.
    EXPECT_EQ(find(map.get(), stored + "m"), nullptr);
    EXPECT_EQ(find(map.get(), stored + "mmmm"), nullptr);
}
