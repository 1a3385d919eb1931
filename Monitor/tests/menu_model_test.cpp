// The tray menu per state of the gateway, debug mode, silent mode, language
// and desktop.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "menu_model.h"

namespace kelvane_monitor {
namespace {

// "<command>" per item, "-" for separators, "[...]" for the submenu;
// "*" after a ticked item, "!" after a disabled one.
std::string shape(const std::vector<MenuItem>& items) {
    std::string out;
    for (const MenuItem& item : items) {
        if (!out.empty())
            out += " ";
        // Separators and submenus leave the switch through continue, so only command items get '*'
        // or '!' appended.
        switch (item.kind) {
        case MenuItemKind::Separator:
            out += "-";
            continue;
        case MenuItemKind::Submenu:
            // Submenus recurse, so the language submenu shows as bracketed commands inside the
            // outer shape.
            out += "[" + shape(item.children) + "]";
            continue;
        default:
            out += std::to_string(item.command);
        }
        if (item.checked)
            out += "*";
        if (!item.enabled)
            out += "!";
    }
    return out;
}

TEST(MenuModel, ItemsFollowTheState) {
    struct Case {
        const char* name;
        MenuState state;
        const char* expected;
    };
    // Each state changes one or two fields from the defaults, which the "ended" case shows: no
    // gateway, English ticked, system hint ticked and no debug block.
    MenuState running;
    running.serviceRunning = true;
    MenuState silentJapanese;
    silentJapanese.language = kLanguageJapanese;
    silentJapanese.silentMode = true;
    MenuState debug;
    debug.debugMode = true;
    MenuState debugShots = debug;
    debugShots.screenshotEnabled = true;
    debugShots.serviceRunning = true;
    MenuState wayland = debug;
    wayland.screenCaptureAvailable = false;
    MenuState settings;
    settings.settingsViewAvailable = true;
    // Running swaps start 61002 for stop 61001 plus restart 61003. Silent mode unticks system hint
    // 61011, and Japanese moves the tick to 61013. Debug mode adds a block between separators with
    // screenshots 61012 and 61015. screenshotEnabled ticks 61012, and an unavailable screen
    // capture disables it. An available settings view adds 61020 before the separator ahead of
    // quit 40003.
    const Case cases[] = {
        {"ended", MenuState{}, "61002 [61007 61008* 61013 61010] 61011* 61004 - 40003"},
        {"running", running, "61001 61003 [61007 61008* 61013 61010] 61011* 61004 - 40003"},
        {"silent", silentJapanese, "61002 [61007 61008 61013* 61010] 61011 61004 - 40003"},
        {"debug", debug, "61002 [61007 61008* 61013 61010] 61011* 61004 - 61012 61015 - 40003"},
        {"capturing", debugShots,
         "61001 61003 [61007 61008* 61013 61010] 61011* 61004 - 61012* 61015 - 40003"},
        {"wayland", wayland,
         "61002 [61007 61008* 61013 61010] 61011* 61004 - 61012! 61015 - 40003"},
        {"settings", settings, "61002 [61007 61008* 61013 61010] 61011* 61004 61020 - 40003"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shape(buildMenuModel(c.state)), c.expected) << c.name;
}

TEST(MenuModel, LabelsAreInTheChosenLanguage) {
    MenuState state;
    state.language = kLanguageTradChinese;
    state.serviceRunning = true;
    state.debugMode = true;
    state.screenCaptureAvailable = false;
    // With the gateway running, debug on and capture unavailable, the labels come in Traditional
    // Chinese, the separators have empty labels and the screenshots label carries the Wayland
    // note.
    const std::vector<MenuItem> menu = buildMenuModel(state);
    std::vector<std::string> labels;
    for (const MenuItem& item : menu)
        labels.push_back(item.label);
    const std::vector<std::string> expected = {"停止",
                                               "重新啟動",
                                               "語言",
                                               "系統提示",
                                               "關於",
                                               "",
                                               "螢幕截圖（Wayland 下無法使用）",
                                               "關閉除錯模式",
                                               "",
                                               "離開"};
    EXPECT_EQ(labels, expected);
    // Index 2 is the language submenu; its first child is the Traditional Chinese entry, a radio
    // item.
    ASSERT_EQ(menu[2].children.size(), 4u);
    EXPECT_EQ(menu[2].children[0].label, "繁體中文");
    EXPECT_EQ(menu[2].children[0].kind, MenuItemKind::Radio);
}

TEST(MenuModel, CommandsLogTheirTextsAndSelectLanguages) {
    struct Case {
        int command;
        const char* log;
        int language;
    };
    // The old and new numbers for quit and for debug on and off log the same text. Commands
    // without a log text give an empty string. Only the four language commands map to a language
    // number; every other command gives 0.
    const Case cases[] = {
        {kCommandQuit, "Click MonitorFinal", 0},
        {kCommandFinalOld, "Click MonitorFinal", 0},
        {kCommandStop, "Click Kelvane Stop", 0},
        {kCommandStart, "Click Kelvane Start", 0},
        {kCommandRestart, "Click Kelvane Restart", 0},
        {kCommandAbout, "Click ShowMonitorAbout", 0},
        {kCommandDebugOn, "Click startDebugMode", 0},
        {kCommandDebugOnOld, "Click startDebugMode", 0},
        {kCommandDebugOff, "Click stopDebugMode", 0},
        {kCommandDebugOffOld, "Click stopDebugMode", 0},
        {kCommandScreenshots, "Click ScreenCutter", 0},
        {kCommandSystemHint, "", 0},
        {kCommandAutoCheckUpdate, "", 0},
        {kCommandTradChinese, "", kLanguageTradChinese},
        {kCommandEnglish, "", kLanguageEnglish},
        {kCommandJapanese, "", kLanguageJapanese},
        {kCommandSimpChinese, "", kLanguageSimpChinese},
    };
    for (const Case& c : cases) {
        // commandLogText returns a C string, so EXPECT_STREQ compares it by content rather than by
        // pointer.
        EXPECT_STREQ(commandLogText(c.command), c.log) << c.command;
        EXPECT_EQ(languageOfCommand(c.command), c.language) << c.command;
    }
}

} // namespace
} // namespace kelvane_monitor
