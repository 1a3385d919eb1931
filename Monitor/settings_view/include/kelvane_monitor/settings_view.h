// The monitor's settings window: the sites the user let use the gateway,
// each with a Remove button, and the switch that turns log files on or off.
#pragma once

#include <functional>

namespace kelvane_monitor {

// The log switch's state lives with the tray (its debug mode); the view only
// shows it and asks for changes.
struct SettingsViewHooks {
    std::function<bool()> logEnabled;
    std::function<void(bool)> setLogEnabled;
};

// Opens the window, or brings the open one to the front (one at a time).
// Runs on the GTK main thread.
void showSettingsView(const SettingsViewHooks& hooks);

// The interface language: 1 traditional Chinese, 2 English, 4 Japanese,
// 8 simplified Chinese, as the tray numbers them; other numbers are ignored.
// The tray passes the language it detected from the locale and every later
// switch; an open window is shown again in the new language. GTK main thread.
void setSettingsViewLanguage(int language);

} // namespace kelvane_monitor
