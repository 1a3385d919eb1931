// The settings that the settings members change, seen from inside the
// component (its dialog layer is not reachable through the interface): the
// dialog settings of the object, and the process-wide switches.
#include <gtest/gtest.h>
#include <string>

#include "component_object.h"
#include "dialog/dialog_settings.h"
#include "kelvane_test/isolated_environment.h"
#include "process_settings.h"
#include "qocapi/qocapi_state.h"
#include "test_support.h"

using namespace qo::platform;
using mztqocapi::CMZTQoCAPINQD;
using nqd_test::Arg;

namespace {

// The titles dialog().title is compared with: the publisher's English and traditional forms, and
// the partner's English, simplified and traditional forms.
constexpr const char16_t* kPublisherEnglish = u"Velmora CAPI Crypto Module";
constexpr const char16_t* kPublisherTraditional = u"Velmora CAPI 密碼模組";
constexpr const char16_t* kPartnerEnglish = u"Ostrum CAPI Crypto Module";
constexpr const char16_t* kPartnerSimplified = u"Ostrum CAPI 密码模块";
constexpr const char16_t* kPartnerTraditional = u"Ostrum CAPI 密碼模組";

// The carry-over, the key-usage switch and the debug level are process-wide, so SetUp puts them
// back before each test. Only the object is per test.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        QoDlg_ResetCarryOver();
        qoxCAPISetKeyUsageSwitch(true);
        mztqocapi::setDebugMessages(0);
        // Owned through Release in TearDown, never deleted directly.
        object_ = new CMZTQoCAPINQD;
    }
    void TearDown() override { object_->Release(); }

    // Returns what RQXCAPISetLanguage writes to its out-parameter, or -1 if it writes nothing.
    std::int32_t setLanguage(const char16_t* name) {
        Arg arg(name);
        std::int32_t ret = -1;
        EXPECT_EQ(object_->RQXCAPISetLanguage(arg.get(), &ret), kS_OK);
        return ret;
    }
    void setLogo(const char16_t* name) {
        Arg arg(name);
        EXPECT_EQ(object_->RQCAPISetDlgLogo(arg.get()), kS_OK);
    }
    std::int32_t lastError() {
        std::int32_t code = -1;
        object_->GetErrorCode(&code);
        return code;
    }
    // A reference into object_'s settings. It must be read again after object_ is replaced, as the
    // loop in TitleComesFromLanguageAndLogo does.
    const QoDlgObjectSettings& dialog() const { return object_->dialogSettings(); }

    CMZTQoCAPINQD* object_ = nullptr;
};

TEST_F(Settings, LanguageNamesSelectTheDialogLanguage) {
    const struct {
        const char16_t* name;
        int language;
    } cases[] = {{u"big5", 1}, {u"English", 2}, {u"GB", 3}, {u"jP", 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(setLanguage(c.name), 0);
        EXPECT_EQ(dialog().language, c.language);
    }
}

TEST_F(Settings, DefaultLanguageFollowsTheLocale) {
    const struct {
        const char* locale;
        int language;
    } cases[] = {{"zh_CN.UTF-8", 3}, {"zh_TW.UTF-8", 1}, {"zh_HK", 1},       {"zh_SG.UTF-8", 1},
                 {"en_US.UTF-8", 2}, {"ja_JP.UTF-8", 4}, {"fr_FR.UTF-8", 2}, {"C", 2}};
    // With LC_ALL and LC_MESSAGES unset, LANG alone decides "default". For example, zh_CN gives 3,
    // zh_TW, zh_HK and zh_SG give 1, and fr_FR or C fall back to 2, the English value.
    kelvane_test::ScopedEnv all("LC_ALL", nullptr);
    kelvane_test::ScopedEnv messages("LC_MESSAGES", nullptr);
    for (const auto& c : cases) {
        kelvane_test::ScopedEnv lang("LANG", c.locale);
        EXPECT_EQ(setLanguage(u"default"), 0);
        EXPECT_EQ(dialog().language, c.language) << c.locale;
    }
    // The more specific variable wins.
    kelvane_test::ScopedEnv lang("LANG", "en_US.UTF-8");
    // LANG says English but LC_MESSAGES says Japanese, and the result is 4.
    kelvane_test::ScopedEnv specific("LC_MESSAGES", "ja_JP.UTF-8");
    setLanguage(u"default");
    EXPECT_EQ(dialog().language, 4);
}

// The refused name is reported twice, as the return value and as the object's status. It leaves
// the stored name in place as well as the language and title.
TEST_F(Settings, RefusedLanguageChangesNothing) {
    setLanguage(u"english");
    const int language = dialog().language;
    const std::u16string title = dialog().title;
    EXPECT_EQ(setLanguage(u"klingon"), 5004);
    EXPECT_EQ(lastError(), 5004);
    EXPECT_EQ(dialog().language, language);
    EXPECT_EQ(dialog().title, title);
    // The stored name is still "english": the logo picks the English title.
    setLogo(u"ostrum");
    EXPECT_EQ(dialog().title, kPartnerEnglish);
}

TEST_F(Settings, TitleComesFromLanguageAndLogo) {
    const struct {
        const char16_t* language;
        const char16_t* logo;
        const char16_t* title;
        int bitmap;
    } cases[] = {
        {u"english", u"Brellix", kPublisherEnglish, 30051},
        {u"GB", u"brellix", kPublisherEnglish, 30051},
        {u"big5", u"BRELLIX", kPublisherTraditional, 30051},
        {u"jp", u"Brellix", kPublisherTraditional, 30051},
        {u"english", u"Ostrum", kPartnerEnglish, 30052},
        {u"gb", u"OSTRUM", kPartnerSimplified, 30052},
        {u"big5", u"ostrum", kPartnerTraditional, 30052},
    };
    // A fresh object for each case, so that no language or logo name from the case before decides
    // the title.
    for (const auto& c : cases) {
        object_->Release();
        object_ = new CMZTQoCAPINQD;
        setLanguage(c.language);
        setLogo(c.logo);
        EXPECT_EQ(dialog().title, c.title);
        EXPECT_EQ(dialog().logo, c.bitmap);
        EXPECT_EQ(lastError(), 0);
    }
}

// Changing the language recomputes the title from the logo name stored earlier, so calling setLogo
// first still gives the partner's title.
TEST_F(Settings, LanguageAfterLogoUsesTheStoredLogoName) {
    setLogo(u"Ostrum");
    setLanguage(u"english");
    EXPECT_EQ(dialog().title, kPartnerEnglish);
    setLanguage(u"gb");
    EXPECT_EQ(dialog().title, kPartnerSimplified);

    // Another logo name leaves title and bitmap, but later languages choose
    // the publisher's title for it.
    setLogo(u"acme");
    EXPECT_EQ(dialog().title, kPartnerSimplified);
    EXPECT_EQ(dialog().logo, 30052);
    // The stored name is now "acme", which does not match the partner, so the big5 title is the
    // publisher's one.
    setLanguage(u"big5");
    EXPECT_EQ(dialog().title, kPublisherTraditional);

    // Only the first 19 characters are kept: this is no longer "ostrum".
    setLogo(u"ostrum");
    // Cut to its first 19 characters, this name replaces the stored "ostrum", so english then
    // picks the publisher's title.
    setLogo(u"ostrum-with-a-longer-name");
    setLanguage(u"english");
    EXPECT_EQ(dialog().title, kPublisherEnglish);
}

// A zero handle is refused. The earlier handle stays, and only the dialog layer's status records
// the refusal.
TEST_F(Settings, ParentWindowRefusesZero) {
    object_->RQXCAPISetParentWindowHandle(0x3A00004);
    EXPECT_EQ(dialog().parentWindow, 0x3A00004u);
    // Seeds the object's status with 5004, so the check below can tell whether the refused handle
    // overwrote it.
    setLanguage(u"klingon");
    object_->RQXCAPISetParentWindowHandle(0);
    EXPECT_EQ(dialog().parentWindow, 0x3A00004u);
    EXPECT_EQ(QoDlg_GetStatus(), 5005);
    EXPECT_EQ(lastError(), 5004) << "the object's status is not touched";
}

TEST_F(Settings, DisplayMessageAndFont) {
    setLanguage(u"klingon");
    Arg message(u"<b>請確認</b>");
    object_->RQCAPISetDisplayMessage(message.get());
    ASSERT_TRUE(dialog().displayText.has_value());
    EXPECT_EQ(dialog().displayText->str(), "<b>請確認</b>");
    EXPECT_EQ(lastError(), 0);
    // A null message clears the text and sets the layer's status to 5005.
    object_->RQCAPISetDisplayMessage(nullptr);
    EXPECT_FALSE(dialog().displayText.has_value());
    EXPECT_EQ(QoDlg_GetStatus(), 5005);

    Arg face(u"Noto Sans CJK TC Regular Extra Wide");
    object_->RQCAPISetDisplayMessageFont(face.get(), 0);
    // The face name is cut to 29 characters, and a size of 0 leaves the default height of 16.
    EXPECT_EQ(dialog().fontFace, u"Noto Sans CJK TC Regular Extr");
    EXPECT_EQ(dialog().fontHeight, 16) << "size 0 keeps the height";
    Arg empty(u"");
    // Seeds 5004 again. The empty face with height 30 is then refused, and both the face and the
    // height stay.
    setLanguage(u"klingon");
    object_->RQCAPISetDisplayMessageFont(empty.get(), 30);
    EXPECT_EQ(dialog().fontFace, u"Noto Sans CJK TC Regular Extr");
    EXPECT_EQ(dialog().fontHeight, 16);
    EXPECT_EQ(QoDlg_GetStatus(), 5005);
    EXPECT_EQ(lastError(), 0) << "the object's status becomes 0 even so";
    Arg arial(u"Arial");
    object_->RQCAPISetDisplayMessageFont(arial.get(), 20);
    EXPECT_EQ(dialog().fontHeight, 20);
}

TEST_F(Settings, DialogSettingsStayWithTheObjectThatSetThem) {
    setLanguage(u"jp");
    setLogo(u"ostrum");
    Arg message(u"Pay 100 to account 42"), face(u"Serif");
    object_->RQCAPISetDisplayMessage(message.get());
    object_->RQCAPISetDisplayMessageFont(face.get(), 30);
    object_->RQXCAPISetParentWindowHandle(0x3A00004);
    // Created after every setting of object_ was changed, so a setting kept outside the object
    // would show up in `fresh`.
    CMZTQoCAPINQD* other = new CMZTQoCAPINQD;
    const QoDlgObjectSettings& fresh = other->dialogSettings();
    EXPECT_EQ(fresh.language, kQoDlgLanguageNone);
    EXPECT_EQ(fresh.title, u"");
    EXPECT_EQ(fresh.logo, kQoDlgDefaultLogo);
    EXPECT_FALSE(fresh.displayText.has_value());
    EXPECT_EQ(fresh.fontFace, u"Arial");
    EXPECT_EQ(fresh.fontHeight, 16);
    EXPECT_FALSE(fresh.parentWindow.has_value());
    other->Release();
    EXPECT_EQ(dialog().language, kQoDlgLanguageJapanese);
    EXPECT_TRUE(dialog().displayText.has_value());
}

// CheckKeyUsage(0) turns the shared switch off and a nonzero argument, here -7, turns it on,
// whichever object makes the call. SetUp turns it back on for the next test.
TEST_F(Settings, ProcessWideSwitches) {
    object_->CheckKeyUsage(0);
    EXPECT_FALSE(qoxCAPIKeyUsageSwitch());
    // Another object sees the same switch.
    CMZTQoCAPINQD* other = new CMZTQoCAPINQD;
    other->CheckKeyUsage(-7);
    EXPECT_TRUE(qoxCAPIKeyUsageSwitch());
    other->Release();
    object_->RQCAPIShowDebugMessage(3);
    EXPECT_EQ(mztqocapi::debugMessages(), 3);
    object_->RQCAPIShowDebugMessage(0);
    EXPECT_EQ(mztqocapi::debugMessages(), 0);
}

// Calls the dialog layer directly on a bare settings value, with no object involved.
TEST(DialogSettings, LayerOperations) {
    QoDlgObjectSettings s;
    // Titles are cut to 59 characters, and a null title leaves the stored one unchanged.
    QoDlg_SetTitle(s, std::u16string(80, u'題').c_str());
    EXPECT_EQ(s.title, std::u16string(59, u'題'));
    QoDlg_SetTitle(s, nullptr);
    EXPECT_EQ(s.title.size(), 59u);

    // 0, 65535 and -1 are stored as 10000, while 1 and 30051 are kept as given.
    for (const auto& [bitmap, stored] :
         {std::pair{30051, 30051}, {0, 10000}, {65535, 10000}, {-1, 10000}, {1, 1}}) {
        QoDlg_SetLogo(s, bitmap);
        EXPECT_EQ(s.logo, stored) << bitmap;
    }

    // Only a flag word with bit 0x2000 set turns html on (0x1FFF lacks it), and a later 0 does not
    // turn it off.
    QoDlg_SetHtmlFlag(s, 0x1FFF);
    EXPECT_FALSE(s.html);
    QoDlg_SetHtmlFlag(s, 0x2000);
    QoDlg_SetHtmlFlag(s, 0);
    EXPECT_TRUE(s.html) << "once set, it stays";

    // The A variant converts the given bytes into the stored text. With length 0 it clears the
    // text, unlike the W variant below, which keeps an empty text.
    QoDlg_SetDisplayTextA(s, "\xB4\xFA\xB8\xD5", 4);
    ASSERT_TRUE(s.displayText.has_value());
    EXPECT_EQ(s.displayText->str(), "測試");
    QoDlg_SetDisplayTextA(s, "", 0);
    EXPECT_FALSE(s.displayText.has_value());
    EXPECT_EQ(QoDlg_SetDisplayTextW(s, u"", 0), 0);
    EXPECT_TRUE(s.displayText.has_value()) << "an empty text is still the object's own";
    QoDlg_DiscardDisplayText(s);
    EXPECT_FALSE(s.displayText.has_value());

    // Null gives 5005, and a refused name gives 5004 and keeps the language already set.
    EXPECT_EQ(QoDlg_SetLanguage(s, nullptr), 5005);
    EXPECT_EQ(QoDlg_SetLanguage(s, "BiG5"), 0);
    EXPECT_EQ(s.language, 1);
    EXPECT_EQ(QoDlg_SetLanguage(s, "chinese"), 5004);
    EXPECT_EQ(s.language, 1);
}

} // namespace
