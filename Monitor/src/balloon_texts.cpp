/*
 * Composes the tray balloon texts from trayText's per-language slots. The start and stop texts are
 * prefixed with the product name, and no text is returned where a balloon must be suppressed.
 */
#include "balloon_texts.h"

namespace kelvane_monitor {

namespace {

constexpr char kProductName[] = "MZTKelvane";

std::string productLine(Language language, TextSlot slot) {
    return std::string(kProductName) + " " + trayText(language, slot);
}

} // namespace

std::optional<std::string> startingBalloon(Language language, bool restarted, bool silent) {
    if (silent)
        return std::nullopt;
    return productLine(language, restarted ? TextSlot::Restarted : TextSlot::Started);
}

std::optional<std::string> endedBalloon(Language language, bool restartPending, bool silent) {
    if (silent || restartPending)
        return std::nullopt;
    return productLine(language, TextSlot::Stopped);
}

std::string languageSwitchBalloon(Language language) {
    return std::string(trayText(language, TextSlot::SwitchTo)) + languageName(language, language);
}

std::string captureBalloon(Language language, const std::string& file) {
    std::string text = trayText(language, TextSlot::CaptureDone);
    const std::string marker = "==FileName==";
    const std::size_t at = text.find(marker);
    // Only the first ==FileName== marker is replaced. A slot without the marker is returned
    // unchanged, without the file name.
    if (at != std::string::npos)
        text.replace(at, marker.size(), file);
    return text;
}

} // namespace kelvane_monitor
