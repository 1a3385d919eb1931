// Finds the browser window that the component's dialogs are to sit on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mztqocapi {

// By the first 4 characters of the browser's name: "Chro" the topmost
// Chrome window, else a Chromium one; "Fire" Firefox, else Firefox ESR;
// "Edge" Microsoft Edge by class, else by window title; any other name the
// root window (the desktop). None without a display or a match.
std::optional<std::uint64_t> findBrowserWindow(std::u16string_view browser);

} // namespace mztqocapi
