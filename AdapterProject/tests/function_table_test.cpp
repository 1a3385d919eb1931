// Every published function: the adapter's table against the list pages know,
// and each function driven through a loaded adapter copy into the recording
// component, by name and by index, with its keys in order.
#include <gtest/gtest.h>
#include <string>

#include "adapter_loader.h"
#include "component_functions.h"
#include "published_functions.h"

using namespace adapter_test;

namespace {

char kindLetter(qo::adapter::ParameterKind kind) {
    switch (kind) {
    case qo::adapter::ParameterKind::text:
        return 's';
    case qo::adapter::ParameterKind::integer:
        return 'n';
    case qo::adapter::ParameterKind::pemTitle:
        return 'v';
    }
    return '?';
}

std::string resultName(qo::adapter::ResultKind kind) {
    switch (kind) {
    case qo::adapter::ResultKind::zero:
        return "0";
    case qo::adapter::ResultKind::number:
        return "number";
    case qo::adapter::ResultKind::text:
        return "text";
    case qo::adapter::ResultKind::list:
        return "list";
    }
    return "?";
}

// A value per key that shows up recognisably in the component's call log.
struct Request {
    Entries entries;
    std::string arguments; // as the recording component writes them
};

Request requestFor(const PublishedFunction& function, int skip = -1, bool keepValues = true) {
    Request request;
    const char* separator = "";
    for (std::size_t i = 0; i < function.keys.size(); ++i) {
        const PublishedKey& key = function.keys[i];
        std::string value;
        std::string seen;
        switch (key.kind) {
        case 'n':
            value = std::to_string(function.index * 10 + static_cast<int>(i) + 1);
            seen = value;
            break;
        case 'v':
            value = "TITLE " + key.key;
            seen = "V:" + value;
            break;
        default:
            value = "value of " + key.key;
            seen = value;
            break;
        }
        const bool present = keepValues && static_cast<int>(i) != skip;
        if (present)
            request.entries.emplace_back(key.key, value);
        else
            // An absent text reaches the component as a null string, not an
            // empty one, so a member can tell "not given" from "".
            seen = key.kind == 'n' ? "0" : key.kind == 'v' ? "V:<null>" : "<null>";
        request.arguments += separator + seen;
        separator = "|";
    }
    return request;
}

bool isPropertyGet(const PublishedFunction& function) {
    return function.member.rfind("get_", 0) == 0;
}

// The answer of the recording component's member, as the adapter turns it
// into text. Property reads give the stored value, and none is stored.
std::string expectedAnswer(const PublishedFunction& function) {
    if (function.result == "0")
        return "0";
    if (function.result == "number")
        return isPropertyGet(function) ? "0" : "7";
    if (function.result == "list")
        return "A;5;C;";
    return isPropertyGet(function) ? "" : "text from " + function.member;
}

class AllFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        FakeComponent::instance().registerServer();
        FakeComponent::instance().reset();
    }
    void TearDown() override { FakeComponent::instance().reset(); }
    std::string takeCalls() {
        std::string calls = FakeComponent::instance().calls();
        FakeComponent::instance().reset();
        return calls;
    }
};

} // namespace

TEST(FunctionTable, MatchesThePublishedList) {
    const auto& published = publishedFunctions();
    const auto table = qo::adapter::componentFunctions();
    ASSERT_EQ(published.size(), 119u);
    ASSERT_EQ(table.size(), published.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& ours = table[i];
        const auto& theirs = published[i];
        SCOPED_TRACE(theirs.name);
        EXPECT_EQ(ours.index, theirs.index);
        EXPECT_EQ(ours.name, theirs.name);
        EXPECT_EQ(ours.member, theirs.member);
        EXPECT_EQ(resultName(ours.result), theirs.result);
        ASSERT_EQ(ours.keyCount, static_cast<int>(theirs.keys.size()));
        for (std::size_t k = 0; k < theirs.keys.size(); ++k) {
            EXPECT_EQ(ours.keys[k].key, theirs.keys[k].key) << k;
            EXPECT_EQ(kindLetter(ours.keys[k].kind), theirs.keys[k].kind) << theirs.keys[k].key;
        }
    }
}

TEST_F(AllFunctions, EachIsReachableByNameAndByIndexWithItsKeys) {
    AdapterCopy adapter;
    for (const PublishedFunction& function : publishedFunctions()) {
        SCOPED_TRACE(function.name);
        const Request request = requestFor(function);
        const std::string expectedCall = function.member + "(" + request.arguments + ")\n";
        // A fresh component for each function: property reads then see no
        // value stored by an earlier put.
        ASSERT_EQ(adapter.callIndex(-3, "Kelvane_Release"), "");

        EXPECT_EQ(adapter.call(function.name, request.entries), expectedAnswer(function));
        EXPECT_EQ(takeCalls(), expectedCall) << "by name";

        EXPECT_EQ(adapter.callIndex(function.index, function.name, request.entries),
                  expectedAnswer(function));
        EXPECT_EQ(takeCalls(), expectedCall) << "by index";
    }
}

TEST_F(AllFunctions, AMissingKeyUnderKeyCheckAnswers61016WithoutCallingTheComponent) {
    AdapterCopy adapter;
    for (const PublishedFunction& function : publishedFunctions()) {
        for (std::size_t skip = 0; skip < function.keys.size(); ++skip) {
            SCOPED_TRACE(function.name + " without " + function.keys[skip].key);
            Request request = requestFor(function, static_cast<int>(skip));
            request.entries.emplace_back("AdapterJsonKeyCheck", "true");
            EXPECT_EQ(adapter.callIndex(function.index, function.name, request.entries), "61016");
            EXPECT_EQ(takeCalls(), "");
        }
    }
}

TEST_F(AllFunctions, MissingKeysWithoutKeyCheckReachTheComponentAsNull) {
    AdapterCopy adapter;
    for (const PublishedFunction& function : publishedFunctions()) {
        SCOPED_TRACE(function.name);
        const Request request = requestFor(function, -1, false);
        EXPECT_EQ(adapter.call(function.name, {{"AdapterJsonKeyCheck", "false"}}),
                  expectedAnswer(function));
        EXPECT_EQ(takeCalls(), function.member + "(" + request.arguments + ")\n");
    }
}
