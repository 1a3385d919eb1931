/*
 * Checks the dialog text table through textTable, lookupText and dialogText. It covers a row per
 * TextId in id order, a non-empty valid UTF-8 text for each of the languages 1 to 4, fixed
 * wordings for chosen ids and languages, and the fallback of a missing wording. It also checks
 * that the four languages are really distinct.
 */
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "kelvane_dialog/rules.h"
#include "kelvane_dialog/texts.h"
#include "text_table.h"

using namespace kelvane::dialog;

TEST(DialogTexts, EveryTextExistsInEveryLanguage) {
    std::size_t count = 0;
    const TextRow* rows = textTable(&count);
    // ASSERT rather than EXPECT: with a short table the loop below would read past its end.
    ASSERT_EQ(count, static_cast<std::size_t>(TextId::Count));
    for (std::size_t i = 0; i < count; ++i) {
        // Row i must hold id i, so the table can be indexed by a TextId directly.
        EXPECT_EQ(static_cast<std::size_t>(rows[i].id), i) << "rows follow the ids";
        for (int language = 1; language <= 4; ++language) {
            const char* text = lookupText(rows[i], language);
            EXPECT_STRNE(text, "") << i << " " << language;
            EXPECT_TRUE(isValidUtf8(text)) << i;
        }
    }
}

// Some wordings are pinned per language. Languages 1 and 3 share the same date captions, and
// DetailsValue is the same in 1 and 4.
TEST(DialogTexts, FixedWordingsStandAsGiven) {
    const struct {
        TextId id;
        int language;
        const char* text;
    } cases[] = {
        {TextId::TextAreaCaption, 1, "原文訊息"},
        {TextId::TextAreaCaption, 2, "Text"},
        {TextId::ListCaption, 1, "選擇憑證"},
        {TextId::ListCaption, 2, "Certificates"},
        {TextId::Owner, 1, "憑證持有人"},
        {TextId::Owner, 2, "Owner"},
        {TextId::NotBefore, 1, "起始日"},
        {TextId::NotBefore, 3, "起始日"},
        {TextId::NotBefore, 2, "Not Before"},
        {TextId::NotAfter, 1, "到期日"},
        {TextId::NotAfter, 3, "到期日"},
        {TextId::NotAfter, 2, "Not After"},
        {TextId::Issuer, 1, "發行者"},
        {TextId::Issuer, 2, "Issuer"},
        {TextId::Email, 1, "電子信箱"},
        {TextId::Email, 2, "Email"},
        {TextId::SerialNumber, 1, "序號"},
        {TextId::SerialNumber, 2, "Serial Number"},
        {TextId::DetailsProperty, 1, "欄位"},
        {TextId::DetailsProperty, 3, "字段"},
        {TextId::DetailsProperty, 4, "欄"},
        {TextId::DetailsProperty, 2, "Property"},
        {TextId::DetailsValue, 1, "資料"},
        {TextId::DetailsValue, 4, "資料"},
        {TextId::DetailsValue, 2, "Value"},
        {TextId::PinPadTitle, 1, "請輸入智慧卡密碼"},
        {TextId::PinPadTitle, 2, "Input Smart Card Password"},
        {TextId::CapsLockNotice, 1, "輸入模式為大寫"},
        {TextId::CapsLockNotice, 2, "\"Caps Lock\" key is on"},
        {TextId::PasswordTitle, 1, "密碼 ( password )"},
        {TextId::PasswordPrompt, 1, "請輸入下單憑證的密碼"},
        {TextId::Ok, 1, "確定"},
        {TextId::Ok, 3, "确定"},
        {TextId::Ok, 2, "OK"},
        {TextId::Cancel, 1, "取消"},
        {TextId::Cancel, 3, "取消"},
        {TextId::Cancel, 2, "Cancel"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(dialogText(c.id, c.language), c.text)
            << static_cast<int>(c.id) << " " << c.language;
}

TEST(DialogTexts, MissingWordingsFallBackToEnglishThenEmpty) {
    // A row with only its first two columns filled: every language but 1, including the
    // out-of-range 0 and 9, gets the second column.
    const TextRow partial{TextId::Ok, "確定", "OK", nullptr, nullptr};
    EXPECT_STREQ(lookupText(partial, 1), "確定");
    EXPECT_STREQ(lookupText(partial, 3), "OK");
    EXPECT_STREQ(lookupText(partial, 4), "OK");
    EXPECT_STREQ(lookupText(partial, 0), "OK");
    EXPECT_STREQ(lookupText(partial, 9), "OK");
    // With both columns null, lookupText still returns a string, the empty one, never a null
    // pointer.
    const TextRow none{TextId::Ok, nullptr, nullptr, nullptr, nullptr};
    EXPECT_STREQ(lookupText(none, 1), "");
    EXPECT_STREQ(lookupText(none, 2), "");
}

TEST(DialogTexts, LanguagesDiffer) {
    // A table that copied one column into another would show the wrong
    // language without failing any wording check above.
    std::set<std::string> titles;
    for (int language = 1; language <= 4; ++language)
        titles.insert(dialogText(TextId::SelectTitle, language));
    // Four distinct titles in the set means no two languages share a SelectTitle wording.
    EXPECT_EQ(titles.size(), 4u);
}
