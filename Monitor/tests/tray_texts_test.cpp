// The interface texts, the language chosen from a locale name, and the
// balloons built from them.
#include <gtest/gtest.h>
#include <string>

#include "balloon_texts.h"
#include "language.h"
#include "tray_texts.h"

namespace kelvane_monitor {
namespace {

// The four valid language numbers 1, 2, 4 and 8, looped over so that every slot is checked in each
// language.
constexpr Language kAll[] = {kLanguageTradChinese, kLanguageEnglish, kLanguageJapanese,
                             kLanguageSimpChinese};

// One row per slot with its English text and the texts of the three other languages; a null trad
// means only English is checked for that slot.
struct TextCase {
    TextSlot slot;
    const char* english;
    const char* trad;
    const char* japanese;
    const char* simp;
};

TEST(TrayTexts, SlotsHoldTheTextsOfEachLanguage) {
    // LanguageMenu has one text shared by Traditional Chinese, Japanese and Simplified Chinese.
    // CaptureDone keeps the ==FileName== marker so it can be filled later, and its Simplified
    // Chinese text equals the Traditional one.
    const TextCase cases[] = {
        {TextSlot::Started, "turned on", "已啟動", "起動している", "已启动"},
        {TextSlot::Stopped, "turned off", "已關閉", "停止している", "已关闭"},
        {TextSlot::Start, "Start", "啟動", "起動する", "启动"},
        {TextSlot::Stop, "Stop", "停止", "停止する", "停止"},
        {TextSlot::Restart, "Restart", "重新啟動", "再起動する", "重新启动"},
        {TextSlot::About, "About", "關於", "バージョン情報", "关于"},
        {TextSlot::LanguageMenu, "Language", "語言", "語言", "語言"},
        {TextSlot::Quit, "Quit", "離開", "中止", "退出"},
        {TextSlot::SystemHint, "System hint", "系統提示", "システムメッセージ", "系统提示"},
        {TextSlot::Screenshots, "Screenshots", "螢幕截圖", "スクリーンショット", "萤幕截图"},
        {TextSlot::CaptureDone, "Output ==FileName== to desktop success",
         "已成功輸出 ==FileName== 至桌面", "デスクトップに ==FileName== を出力完了",
         "已成功輸出 ==FileName== 至桌面"},
        {TextSlot::Restarted, "already restarted", "已重新啟動", "再起動している", "已重新启动"},
        {TextSlot::DebugOff, "Turn off debug mode", "關閉除錯模式", "デバッグモードを停止する",
         "关闭除错模式"},
        {TextSlot::DebugOn, "Turn on debug mode", "開啟除錯模式", "デバッグモードを起動する",
         "开启除错模式"},
        {TextSlot::SwitchTo, "Switch to", "切換至", "に切り替え", "切换至"},
        {TextSlot::TradChinese, "TradChinese", nullptr, nullptr, nullptr},
        {TextSlot::English, "English", nullptr, nullptr, nullptr},
        {TextSlot::Japanese, "Japanese", nullptr, nullptr, nullptr},
        {TextSlot::SimpChinese, "SimpChinese", nullptr, nullptr, nullptr},
        {TextSlot::VersionLabel, "Version:", nullptr, nullptr, nullptr},
    };
    // The slot is cast to int so that a failure message names the slot number.
    for (const TextCase& c : cases) {
        const int slot = static_cast<int>(c.slot);
        EXPECT_STREQ(trayText(kLanguageEnglish, c.slot), c.english) << slot;
        if (c.trad != nullptr) {
            EXPECT_STREQ(trayText(kLanguageTradChinese, c.slot), c.trad) << slot;
            EXPECT_STREQ(trayText(kLanguageJapanese, c.slot), c.japanese) << slot;
            EXPECT_STREQ(trayText(kLanguageSimpChinese, c.slot), c.simp) << slot;
        }
    }
    // An unknown language number reads English.
    EXPECT_STREQ(trayText(static_cast<Language>(3), TextSlot::Quit), "Quit");
}

TEST(TrayTexts, EveryLanguageFillsEverySlotAndItsTemplates) {
    // The loop runs up to TextSlot::Count, so a slot added to the enum without a text in some
    // language fails here.
    for (Language language : kAll) {
        for (int slot = 0; slot < static_cast<int>(TextSlot::Count); ++slot)
            EXPECT_STRNE(trayText(language, static_cast<TextSlot>(slot)), "")
                << language << " " << slot;
        // The debug about template must hold all six markers; the normal one must begin with the
        // component list, leave out the server version and keep the publisher.
        const std::string debug = trayText(language, TextSlot::AboutDebug);
        for (const char* marker : {"=InstallerVersion=", "=KelvaneName=", "=ServerVersion=",
                                   "=MonitorVersion=", "=Publisher=", "=ThisYear="})
            EXPECT_NE(debug.find(marker), std::string::npos) << language << " " << marker;
        const std::string normal = trayText(language, TextSlot::AboutNormal);
        // rfind from position 0 only checks whether the text begins with the marker.
        EXPECT_EQ(normal.rfind("=InstallerVersion=", 0), 0u) << language;
        EXPECT_EQ(normal.find("=ServerVersion="), std::string::npos) << language;
        EXPECT_NE(normal.find("=Publisher="), std::string::npos) << language;
        // The four language names differ within each interface language.
        EXPECT_STRNE(languageName(language, kLanguageTradChinese),
                     languageName(language, kLanguageSimpChinese));
    }
}

TEST(Language, LocaleNamesChooseTheLanguageAndItsLogLine) {
    struct Case {
        const char* locale;
        Language language;
        const char* logMessage;
        const char* logName;
    };
    // Locale names are given in lower case, both in the language_territory.codeset form and in the
    // long descriptive form. zh_tw and zh_hk choose Traditional Chinese, and zh_cn and zh_sg
    // choose Simplified Chinese. Unrecognised names such as de_de or c, and the empty string, fall
    // back to English with the "(default)" log message.
    const Case cases[] = {
        {"zh_tw.utf-8", kLanguageTradChinese, "Language: ", "Language_TradChinese"},
        {"zh_hk.utf-8", kLanguageTradChinese, "Language: ", "Language_TradChinese"},
        {"zh_cn.utf-8", kLanguageSimpChinese, "Language: ", "Language_SimpChinese"},
        {"zh_sg.gbk", kLanguageSimpChinese, "Language: ", "Language_SimpChinese"},
        {"chinese (simplified)_china.936", kLanguageSimpChinese,
         "Language: ", "Language_SimpChinese"},
        {"chinese (traditional)_taiwan.950", kLanguageTradChinese,
         "Language: ", "Language_TradChinese"},
        {"ja_jp.utf-8", kLanguageJapanese, "Language: ", "Language_Japan"},
        {"japanese_japan.932", kLanguageJapanese, "Language: ", "Language_Japan"},
        {"en_us.utf-8", kLanguageEnglish, "Language: ", "Language_English"},
        {"english_united states.1252", kLanguageEnglish, "Language: ", "Language_English"},
        {"de_de.utf-8", kLanguageEnglish, "Language (default): ", "Language_English"},
        {"c.utf-8", kLanguageEnglish, "Language (default): ", "Language_English"},
        {"", kLanguageEnglish, "Language (default): ", "Language_English"},
    };
    for (const Case& c : cases) {
        // A choice carries the language together with its log message and log name, so all three
        // are compared.
        const LanguageChoice choice = chooseLanguage(c.locale);
        EXPECT_EQ(choice.language, c.language) << c.locale;
        EXPECT_STREQ(choice.logMessage, c.logMessage) << c.locale;
        EXPECT_STREQ(choice.logName, c.logName) << c.locale;
    }
}

// With a true second argument, startingBalloon uses the Restarted text, and a true third argument
// gives no balloon at all; endedBalloon gives no balloon when either flag is set.
TEST(Balloons, ServiceBalloonsFollowSilentModeAndRestarts) {
    // The program name and the slot text are joined by one space.
    EXPECT_EQ(startingBalloon(kLanguageEnglish, false, false), "MZTKelvane turned on");
    EXPECT_EQ(startingBalloon(kLanguageEnglish, true, false), "MZTKelvane already restarted");
    EXPECT_EQ(startingBalloon(kLanguageTradChinese, true, false), "MZTKelvane 已重新啟動");
    EXPECT_EQ(startingBalloon(kLanguageEnglish, false, true), std::nullopt);
    EXPECT_EQ(endedBalloon(kLanguageJapanese, false, false), "MZTKelvane 停止している");
    EXPECT_EQ(endedBalloon(kLanguageEnglish, true, false), std::nullopt);
    EXPECT_EQ(endedBalloon(kLanguageEnglish, false, true), std::nullopt);
}

TEST(Balloons, LanguageSwitchAndCaptureTexts) {
    // No space is put between the SwitchTo text and the language name, so English reads "Switch
    // toEnglish".
    EXPECT_EQ(languageSwitchBalloon(kLanguageEnglish), "Switch toEnglish");
    EXPECT_EQ(languageSwitchBalloon(kLanguageSimpChinese), "切换至简体中文");
    // The path replaces ==FileName== exactly as given, double space included.
    EXPECT_EQ(captureBalloon(kLanguageEnglish, "/home/u/Desktop/MZTKelvane  a.png"),
              "Output /home/u/Desktop/MZTKelvane  a.png to desktop success");
    EXPECT_EQ(captureBalloon(kLanguageJapanese, "x.png"), "デスクトップに x.png を出力完了");
}

} // namespace
} // namespace kelvane_monitor
