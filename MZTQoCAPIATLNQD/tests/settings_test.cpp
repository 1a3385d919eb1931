// The process-wide settings that the settings members change, seen from
// inside the component (its dialog layer is not reachable through the
// interface).
#include <gtest/gtest.h>
#include <string>

#include "component_object.h"
#include "dialog/dialog_settings.h"
#include "kelvane_test/isolated_environment.h"
#include "process_settings.h"
#include "test_support.h"

using namespace qo::platform;
using mztqocapi::CMZTQoCAPINQD;
using nqd_test::Arg;

namespace {

constexpr const char16_t* kPublisherEnglish = u"Velmora CAPI Crypto Module";
constexpr const char16_t* kPublisherTraditional = u"Velmora CAPI 密碼模組";
constexpr const char16_t* kPartnerEnglish = u"Ostrum CAPI Crypto Module";
constexpr const char16_t* kPartnerSimplified = u"Ostrum CAPI 密码模块";
constexpr const char16_t* kPartnerTraditional = u"Ostrum CAPI 密碼模組";

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        QoDlg_ResetSettings();
        mztqocapi::setKeyUsageCheck(true);
        mztqocapi::setDebugMessages(0);
        object_ = new CMZTQoCAPINQD;
    }
    void TearDown() override { object_->Release(); }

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

    CMZTQoCAPINQD* object_ = nullptr;
};

TEST_F(Settings, LanguageNamesSelectTheDialogLanguage) {
    const struct {
        const char16_t* name;
        int language;
    } cases[] = {{u"big5", 1}, {u"English", 2}, {u"GB", 3}, {u"jP", 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(setLanguage(c.name), 0);
        EXPECT_EQ(QoDlg_GetSettings().language, c.language);
    }
}

TEST_F(Settings, DefaultLanguageFollowsTheLocale) {
    const struct {
        const char* locale;
        int language;
    } cases[] = {{"zh_CN.UTF-8", 3}, {"zh_TW.UTF-8", 1}, {"zh_HK", 1},       {"zh_SG.UTF-8", 1},
                 {"en_US.UTF-8", 2}, {"ja_JP.UTF-8", 4}, {"fr_FR.UTF-8", 2}, {"C", 2}};
    kelvane_test::ScopedEnv all("LC_ALL", nullptr);
    kelvane_test::ScopedEnv messages("LC_MESSAGES", nullptr);
    for (const auto& c : cases) {
        kelvane_test::ScopedEnv lang("LANG", c.locale);
        EXPECT_EQ(setLanguage(u"default"), 0);
        EXPECT_EQ(QoDlg_GetSettings().language, c.language) << c.locale;
    }
    // The more specific variable wins.
    kelvane_test::ScopedEnv lang("LANG", "en_US.UTF-8");
    kelvane_test::ScopedEnv specific("LC_MESSAGES", "ja_JP.UTF-8");
    setLanguage(u"default");
    EXPECT_EQ(QoDlg_GetSettings().language, 4);
}

TEST_F(Settings, RefusedLanguageChangesNothing) {
    setLanguage(u"english");
    const QoDlgSettings before = QoDlg_GetSettings();
    EXPECT_EQ(setLanguage(u"klingon"), 5004);
    EXPECT_EQ(lastError(), 5004);
    const QoDlgSettings after = QoDlg_GetSettings();
    EXPECT_EQ(after.language, before.language);
    EXPECT_EQ(after.title, before.title);
    // The stored name is still "english": the logo picks the English title.
    setLogo(u"ostrum");
    EXPECT_EQ(QoDlg_GetSettings().title, kPartnerEnglish);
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
    for (const auto& c : cases) {
        QoDlg_ResetSettings();
        setLanguage(c.language);
        setLogo(c.logo);
        const QoDlgSettings s = QoDlg_GetSettings();
        EXPECT_EQ(s.title, c.title);
        EXPECT_EQ(s.logo, c.bitmap);
        EXPECT_EQ(lastError(), 0);
    }
}

TEST_F(Settings, LanguageAfterLogoUsesTheStoredLogoName) {
    setLogo(u"Ostrum");
    setLanguage(u"english");
    EXPECT_EQ(QoDlg_GetSettings().title, kPartnerEnglish);
    setLanguage(u"gb");
    EXPECT_EQ(QoDlg_GetSettings().title, kPartnerSimplified);

    // Another logo name leaves title and bitmap, but later languages choose
    // the publisher's title for it.
    setLogo(u"acme");
    EXPECT_EQ(QoDlg_GetSettings().title, kPartnerSimplified);
    EXPECT_EQ(QoDlg_GetSettings().logo, 30052);
    setLanguage(u"big5");
    EXPECT_EQ(QoDlg_GetSettings().title, kPublisherTraditional);

    // Only the first 19 characters are kept: this is no longer "ostrum".
    setLogo(u"ostrum");
    setLogo(u"ostrum-with-a-longer-name");
    setLanguage(u"english");
    EXPECT_EQ(QoDlg_GetSettings().title, kPublisherEnglish);
}

TEST_F(Settings, ParentWindowRefusesZero) {
    object_->RQXCAPISetParentWindowHandle(0x3A00004);
    EXPECT_EQ(QoDlg_GetSettings().parentWindow, 0x3A00004u);
    setLanguage(u"klingon");
    object_->RQXCAPISetParentWindowHandle(0);
    const QoDlgSettings s = QoDlg_GetSettings();
    EXPECT_EQ(s.parentWindow, 0x3A00004u);
    EXPECT_EQ(s.status, 5005);
    EXPECT_EQ(lastError(), 5004) << "the object's status is not touched";
}

TEST_F(Settings, DisplayMessageAndFont) {
    setLanguage(u"klingon");
    Arg message(u"<b>請確認</b>");
    object_->RQCAPISetDisplayMessage(message.get());
    EXPECT_EQ(QoDlg_GetSettings().displayText, u"<b>請確認</b>");
    EXPECT_EQ(lastError(), 0);
    object_->RQCAPISetDisplayMessage(nullptr);
    EXPECT_FALSE(QoDlg_GetSettings().displayText.has_value());
    EXPECT_EQ(QoDlg_GetSettings().status, 5005);

    Arg face(u"Noto Sans CJK TC Regular Extra Wide");
    object_->RQCAPISetDisplayMessageFont(face.get(), 0);
    QoDlgSettings s = QoDlg_GetSettings();
    EXPECT_EQ(s.fontFace, u"Noto Sans CJK TC Regular Extr");
    EXPECT_EQ(s.fontHeight, 16) << "size 0 keeps the height";
    Arg empty(u"");
    setLanguage(u"klingon");
    object_->RQCAPISetDisplayMessageFont(empty.get(), 30);
    s = QoDlg_GetSettings();
    EXPECT_EQ(s.fontFace, u"Noto Sans CJK TC Regular Extr");
    EXPECT_EQ(s.fontHeight, 16);
    EXPECT_EQ(s.status, 5005);
    EXPECT_EQ(lastError(), 0) << "the object's status becomes 0 even so";
    Arg arial(u"Arial");
    object_->RQCAPISetDisplayMessageFont(arial.get(), 20);
    EXPECT_EQ(QoDlg_GetSettings().fontHeight, 20);
}

TEST_F(Settings, ProcessWideSwitches) {
    object_->CheckKeyUsage(0);
    EXPECT_FALSE(mztqocapi::keyUsageCheck());
    // Another object sees the same switch.
    CMZTQoCAPINQD* other = new CMZTQoCAPINQD;
    other->CheckKeyUsage(-7);
    EXPECT_TRUE(mztqocapi::keyUsageCheck());
    other->Release();
    object_->RQCAPIShowDebugMessage(3);
    EXPECT_EQ(mztqocapi::debugMessages(), 3);
    object_->RQCAPIShowDebugMessage(0);
    EXPECT_EQ(mztqocapi::debugMessages(), 0);
}

TEST(DialogSettings, LayerOperations) {
    QoDlg_ResetSettings();
    QoDlg_SetTitle(std::u16string(80, u'題').c_str());
    EXPECT_EQ(QoDlg_GetSettings().title, std::u16string(59, u'題'));
    QoDlg_SetTitle(nullptr);
    EXPECT_EQ(QoDlg_GetSettings().title.size(), 59u);

    for (const auto& [bitmap, stored] :
         {std::pair{30051, 30051}, {0, 10000}, {65535, 10000}, {-1, 10000}, {1, 1}}) {
        QoDlg_SetLogo(bitmap);
        EXPECT_EQ(QoDlg_GetSettings().logo, stored) << bitmap;
    }

    QoDlg_SetHtmlFlag(0x1FFF);
    EXPECT_FALSE(QoDlg_GetSettings().html);
    QoDlg_SetHtmlFlag(0x2000);
    QoDlg_SetHtmlFlag(0);
    EXPECT_TRUE(QoDlg_GetSettings().html) << "once set, it stays";

    QoDlg_SetDisplayTextA("\xB4\xFA\xB8\xD5", 4);
    EXPECT_EQ(QoDlg_GetSettings().displayText, u"測試");
    QoDlg_SetDisplayTextA("", 0);
    EXPECT_FALSE(QoDlg_GetSettings().displayText.has_value());

    EXPECT_EQ(QoDlg_SetLanguage(nullptr), 5005);
    EXPECT_EQ(QoDlg_SetLanguage("BiG5"), 0);
    EXPECT_EQ(QoDlg_GetSettings().language, 1);
    EXPECT_EQ(QoDlg_SetLanguage("chinese"), 5004);
    EXPECT_EQ(QoDlg_GetSettings().language, 1);
}

} // namespace
