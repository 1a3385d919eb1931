// The tray of a build without GTK, libayatana-appindicator or libnotify:
// the monitor runs without an icon.
#include "kelvane/log.h"
#include "tray.h"

namespace kelvane_monitor {

struct Tray::Impl {};

std::unique_ptr<Tray> Tray::create(const TrayOptions&) {
    logNormal("Tray: ", "not available in this build; the monitor runs without an icon");
    return nullptr;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

KeeperObserver Tray::keeperObserver() {
    return {};
}

void Tray::run(const std::function<bool()>&) {}

} // namespace kelvane_monitor
