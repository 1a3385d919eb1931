// The tray menu as data: what the menu holds for a given state of the
// monitor, built without any toolkit so that it can be checked on its own.
#pragma once

#include <string>
#include <vector>

#include "tray_texts.h"

namespace kelvane_monitor {

// Command identifiers of the monitor (menu items and accepted commands).
enum TrayCommand : int {
    kCommandFinalOld = 40002,
    kCommandQuit = 40003,
    kCommandStop = 61001,
    kCommandStart = 61002,
    kCommandRestart = 61003,
    kCommandAbout = 61004,
    kCommandDebugOnOld = 61005,
    kCommandDebugOffOld = 61006,
    kCommandTradChinese = 61007,
    kCommandEnglish = 61008,
    kCommandSimpChinese = 61010,
    kCommandSystemHint = 61011,
    kCommandScreenshots = 61012,
    kCommandJapanese = 61013,
    kCommandDebugOn = 61014,
    kCommandDebugOff = 61015,
    kCommandCheckUpdate = 61017,
    kCommandAutoCheckUpdate = 61018,
    // Added on this desktop: opens the settings view.
    kCommandSettings = 61020,
};

struct MenuState {
    bool serviceRunning = false;
    Language language = kLanguageEnglish;
    bool silentMode = false;
    bool debugMode = false;
    bool screenshotEnabled = false;
    // False on a Wayland-only desktop: the item is shown disabled with a note.
    bool screenCaptureAvailable = true;
    bool settingsViewAvailable = false;
};

enum class MenuItemKind { Command, Check, Radio, Separator, Submenu };

struct MenuItem {
    MenuItemKind kind = MenuItemKind::Command;
    int command = 0; // 0 for separators and submenus
    std::string label;
    bool checked = false;
    bool enabled = true;
    std::vector<MenuItem> children; // the submenu's items
};

std::vector<MenuItem> buildMenuModel(const MenuState& state);

// The language a language command selects; 0 for any other command.
int languageOfCommand(int command);

// The text a command writes to the log when chosen (empty for the silent ones).
const char* commandLogText(int command);

} // namespace kelvane_monitor
