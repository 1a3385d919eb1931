/*
 * Builds the tray menu as a flat list of items from a MenuState, with labels from trayText in the
 * current language. It also maps command ids back to languages and to log texts. The kLanguages
 * table is shared by the submenu builder and languageOfCommand, so its order sets both the submenu
 * order and each command's language.
 */
#include "menu_model.h"

namespace kelvane_monitor {

namespace {

MenuItem command(int id, const char* label) {
    MenuItem item;
    item.command = id;
    item.label = label;
    return item;
}

// Builds on command() and marks the item as a check item with the given state.
MenuItem check(int id, const char* label, bool checked) {
    MenuItem item = command(id, label);
    item.kind = MenuItemKind::Check;
    item.checked = checked;
    return item;
}

MenuItem separator() {
    MenuItem item;
    item.kind = MenuItemKind::Separator;
    return item;
}

struct LanguageEntry {
    Language language;
    int command;
};

// The submenu's order: traditional Chinese, English, Japanese, simplified Chinese.
constexpr LanguageEntry kLanguages[] = {{kLanguageTradChinese, kCommandTradChinese},
                                        {kLanguageEnglish, kCommandEnglish},
                                        {kLanguageJapanese, kCommandJapanese},
                                        {kLanguageSimpChinese, kCommandSimpChinese}};

} // namespace

std::vector<MenuItem> buildMenuModel(const MenuState& state) {
    const Language l = state.language;
    std::vector<MenuItem> menu;
    // A running service offers Stop and Restart; a stopped one offers only Start.
    if (state.serviceRunning) {
        menu.push_back(command(kCommandStop, trayText(l, TextSlot::Stop)));
        menu.push_back(command(kCommandRestart, trayText(l, TextSlot::Restart)));
    } else {
        menu.push_back(command(kCommandStart, trayText(l, TextSlot::Start)));
    }

    MenuItem languages;
    languages.kind = MenuItemKind::Submenu;
    languages.label = trayText(l, TextSlot::LanguageMenu);
    for (const LanguageEntry& entry : kLanguages) {
        // Each language is named in the current language l, and the current one is checked. kind
        // is then changed to Radio, so the submenu acts as a single choice.
        MenuItem item =
            check(entry.command, languageName(l, entry.language), entry.language == state.language);
        item.kind = MenuItemKind::Radio;
        languages.children.push_back(item);
    }
    menu.push_back(languages);

    // The hint item is checked when silent mode is off, the reverse of the setting.
    menu.push_back(check(kCommandSystemHint, trayText(l, TextSlot::SystemHint), !state.silentMode));
    menu.push_back(command(kCommandAbout, trayText(l, TextSlot::About)));
    if (state.settingsViewAvailable)
        menu.push_back(command(kCommandSettings, trayText(l, TextSlot::Settings)));

    if (state.debugMode) {
        menu.push_back(separator());
        MenuItem shots =
            check(kCommandScreenshots, trayText(l, TextSlot::Screenshots), state.screenshotEnabled);
        // Without screen capture, the item keeps its checked state but is disabled, and the
        // no-Wayland text is appended to its label.
        if (!state.screenCaptureAvailable) {
            shots.label += trayText(l, TextSlot::ScreenshotsNoWayland);
            shots.enabled = false;
        }
        menu.push_back(shots);
        menu.push_back(command(kCommandDebugOff, trayText(l, TextSlot::DebugOff)));
    }

    menu.push_back(separator());
    menu.push_back(command(kCommandQuit, trayText(l, TextSlot::Quit)));
    return menu;
}

// Returns 0 for any id not in kLanguages.
int languageOfCommand(int id) {
    for (const LanguageEntry& entry : kLanguages)
        if (entry.command == id)
            return entry.language;
    return 0;
}

const char* commandLogText(int id) {
    switch (id) {
    // Old and current ids of the same command share one log text. Unknown ids give "".
    case kCommandFinalOld:
    case kCommandQuit:
        return "Click MonitorFinal";
    case kCommandStop:
        return "Click Kelvane Stop";
    case kCommandStart:
        return "Click Kelvane Start";
    case kCommandRestart:
        return "Click Kelvane Restart";
    case kCommandAbout:
        return "Click ShowMonitorAbout";
    case kCommandDebugOnOld:
    case kCommandDebugOn:
        return "Click startDebugMode";
    case kCommandDebugOffOld:
    case kCommandDebugOff:
        return "Click stopDebugMode";
    case kCommandScreenshots:
        return "Click ScreenCutter";
    case kCommandSettings:
        return "Click Settings";
    default:
        return "";
    }
}

} // namespace kelvane_monitor
