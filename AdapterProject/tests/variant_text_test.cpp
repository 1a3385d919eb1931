// The text form of VARIANT results (certificate lists).
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "variant_text.h"

using namespace qo::platform;

namespace {

// variantToText returns malloc'd text, freed here; a null result shows as "<null>", so tests can
// tell it apart from empty text.
std::string textOf(const Variant* value) {
    char* text = qo::adapter::variantToText(value);
    std::string result = text != nullptr ? text : "<null>";
    std::free(text);
    return result;
}

std::string textOf(const Variant& value) {
    return textOf(&value);
}

// An owning VARIANT for the cases below.
struct OwnedVariant {
    Variant value;
    OwnedVariant() { variantInit(&value); }
    ~OwnedVariant() { variantClear(&value); }
    OwnedVariant(const OwnedVariant&) = delete;
    OwnedVariant& operator=(const OwnedVariant&) = delete;
};

// A failed ASSERT here leaves only this helper, so the calling test goes on running.
void setArray(Variant& value, std::uint32_t count) {
    value.vt = kVT_ARRAY | kVT_VARIANT;
    value.array = variantArrayCreate(count);
    ASSERT_NE(value.array, nullptr);
}

} // namespace

TEST(VariantText, ArrayElementsEachEndWithASemicolon) {
    OwnedVariant list;
    setArray(list.value, 3);
    Variant* items = list.value.array->items;
    items[0].vt = kVT_BSTR;
    items[0].bstrVal = bstrFromText(u"CN=Ann");
    items[1].vt = kVT_BSTR;
    items[1].bstrVal = bstrFromText(u"\u6E2C\u8A66");
    items[2].vt = kVT_BSTR;
    items[2].bstrVal = bstrFromText(u"C");
    // Each BSTR becomes UTF-8 and is followed by ';', the last one too.
    EXPECT_EQ(textOf(list.value), "CN=Ann;\xE6\xB8\xAC\xE8\xA9\xA6;C;");
}

TEST(VariantText, NumbersBecomeDecimalAndOtherElementsStayEmpty) {
    OwnedVariant list;
    setArray(list.value, 6);
    Variant* items = list.value.array->items;
    items[0].vt = kVT_I4;
    items[0].intVal = 5;
    items[1].vt = kVT_INT;
    items[1].intVal = -3;
    items[2].vt = kVT_BOOL;
    items[2].boolVal = -1;
    items[3].vt = kVT_EMPTY;
    items[4].vt = kVT_BSTR;
    items[4].bstrVal = nullptr;
    items[5].vt = kVT_NULL;
    // Inside an array a BOOL gives empty text, although a BOOL on its own gives 1 or 0; a null
    // BSTR, EMPTY and NULL also give empty text.
    EXPECT_EQ(textOf(list.value), "5;-3;;;;;");
}

TEST(VariantText, EmptyArrayGivesEmptyText) {
    OwnedVariant list;
    setArray(list.value, 0);
    EXPECT_EQ(textOf(list.value), "");
}

TEST(VariantText, BooleanGivesOneOrZero) {
    // A plain Variant is enough here: a BOOL holds nothing that needs clearing.
    Variant value;
    variantInit(&value);
    value.vt = kVT_BOOL;
    value.boolVal = -1;
    EXPECT_EQ(textOf(value), "1");
    value.boolVal = 0;
    EXPECT_EQ(textOf(value), "0");
}

TEST(VariantText, ScalarsAndEmptyGiveEmptyText) {
    Variant value;
    variantInit(&value);
    EXPECT_EQ(textOf(value), "");
    value.vt = kVT_I4;
    value.intVal = 12;
    EXPECT_EQ(textOf(value), "");

    // Owned, because the BSTR must be freed.
    OwnedVariant text;
    text.value.vt = kVT_BSTR;
    text.value.bstrVal = bstrFromText(u"abc");
    EXPECT_EQ(textOf(text.value), "");
    // A null pointer gives empty text, not a null result.
    EXPECT_EQ(textOf(nullptr), "");
}
