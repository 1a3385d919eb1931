// The interface texts of the monitor in its four languages.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane_monitor {

// The language numbers the monitor has always used.
enum Language : std::int32_t {
    kLanguageTradChinese = 1,
    kLanguageEnglish = 2,
    kLanguageJapanese = 4,
    kLanguageSimpChinese = 8
};

enum class TextSlot {
    Started,      // balloon before a start
    Stopped,      // balloon after the gateway ended
    Start,        // menu 61002
    Stop,         // menu 61001
    Restart,      // menu 61003
    About,        // menu 61004
    LanguageMenu, // submenu title
    Quit,         // menu 40003
    TradChinese,  // menu 61007
    English,      // menu 61008
    Japanese,     // menu 61013
    SimpChinese,  // menu 61010
    SystemHint,   // menu 61011
    Screenshots,  // menu 61012
    CaptureDone,  // balloon after a capture, "==FileName==" is the file
    Restarted,    // balloon before the first start after a restart
    DebugOff,     // menu 61015 and its balloon
    DebugOn,      // balloon
    VersionLabel, // component list of the about box
    SwitchTo,     // balloon after a language change
    AboutDebug,   // about box template in debug mode
    AboutNormal,  // about box template
    // Added on this desktop:
    Settings,             // menu item opening the settings view
    ScreenshotsNoWayland, // note added to the screenshots item on Wayland
    Count
};

// The text of `slot` in `language` (UTF-8); an unknown language reads English.
const char* trayText(Language language, TextSlot slot);

// The menu text naming `language` itself, in the interface language `shown`.
const char* languageName(Language shown, Language language);

// True for the four language numbers.
bool isLanguage(std::int32_t value);

} // namespace kelvane_monitor
