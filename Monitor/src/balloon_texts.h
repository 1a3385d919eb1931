// What the tray's balloons say, and when the service's balloons are due.
#pragma once

#include <optional>
#include <string>

#include "tray_texts.h"

namespace kelvane_monitor {

// Before each start of the gateway: "MZTKelvane <started>", or
// "MZTKelvane <restarted>" for the first start after a restart. None while
// silent.
std::optional<std::string> startingBalloon(Language language, bool restarted, bool silent);

// After the gateway ended: "MZTKelvane <stopped>", none while silent or when
// a restart is pending (its own balloon follows).
std::optional<std::string> endedBalloon(Language language, bool restartPending, bool silent);

// After a language change, in the new language: the switch-to text and the
// language's menu text, joined without a space.
std::string languageSwitchBalloon(Language language);

// After a capture: the capture-done text naming `file`.
std::string captureBalloon(Language language, const std::string& file);

} // namespace kelvane_monitor
