// The monitor's face on the desktop: a StatusNotifier icon with its menu,
// balloons as desktop notifications, the about box with its hidden key
// sequences, debug mode and the screen capture on the Print key. Everything
// runs on the thread that calls run() (the GTK main loop).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "keeper.h"
#include "settings_file.h"
#include "tray_texts.h"

namespace kelvane_monitor {

struct TrayOptions {
    Language language = kLanguageEnglish;
    MonitorSettings settings;
    std::string settingsPath; // rewritten when a setting changes
};

class Tray {
public:
    // Null, with the reason logged, when there is no display (neither
    // DISPLAY nor WAYLAND_DISPLAY), the display cannot be opened, or this
    // build has no tray: the monitor then runs without an icon.
    static std::unique_ptr<Tray> create(const TrayOptions& options);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The icon and balloons around each start of the gateway.
    KeeperObserver keeperObserver();

    // Runs the main loop until `shouldEnd` (polled every 100 ms) is true,
    // then removes the icon.
    void run(const std::function<bool()>& shouldEnd);

    struct Impl;

private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane_monitor
