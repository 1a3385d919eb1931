// Choosing the interface language from the user's locale at start-up.
#pragma once

#include <string>

#include "tray_texts.h"

namespace kelvane_monitor {

struct LanguageChoice {
    Language language = kLanguageEnglish;
    // The log line's two parts: "Language: " or "Language (default): ", and
    // the language's log name ("Language_TradChinese", ...).
    const char* logMessage = "Language (default): ";
    const char* logName = "Language_English";
};

// The rules for a lower-case locale name: the names this monitor was first
// written for ("chinese (simplified)_...", "english_...") and the POSIX forms
// ("zh_tw.utf-8", "ja_jp.utf-8"): zh_CN and zh_SG are simplified Chinese,
// any other zh traditional, ja Japanese, anything else English.
LanguageChoice chooseLanguage(const std::string& lowerLocaleName);

// The user's locale name as the C library reports it for the empty locale,
// or, when that locale is not installed, as the environment names it
// (LC_ALL, LC_MESSAGES, LANG); lower case.
std::string userLocaleName();

// Detects, logs ("Detect language: ", then the choice) and returns the language.
Language detectLanguage();

} // namespace kelvane_monitor
