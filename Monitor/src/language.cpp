/*
 * Maps the user's locale to one of four interface languages. userLocaleName asks the C library and
 * falls back to the environment. chooseLanguage applies substring and prefix rules to the
 * lower-case name. detectLanguage joins the two and logs the name and the choice.
 */
#include "language.h"

#include <cctype>
#include <clocale>
#include <cstdlib>

#include "kelvane/log.h"

namespace kelvane_monitor {

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    // rfind starting at position 0 can only match at the start.
    return text.rfind(prefix, 0) == 0;
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool meaningful(const char* name) {
    return name != nullptr && name[0] != '\0' && std::string(name) != "C" &&
           std::string(name) != "POSIX";
}

} // namespace

LanguageChoice chooseLanguage(const std::string& name) {
    // Chinese is tested first. English then needs only the "en" prefix or the word "english".
    const bool chinese = name.find("chinese") != std::string::npos || startsWith(name, "zh");
    if (chinese) {
        const bool simplified = name.find("simplified") != std::string::npos ||
                                startsWith(name, "zh_cn") || startsWith(name, "zh_sg") ||
                                startsWith(name, "zh-cn") || startsWith(name, "zh-sg");
        if (simplified)
            return {kLanguageSimpChinese, "Language: ", "Language_SimpChinese"};
        return {kLanguageTradChinese, "Language: ", "Language_TradChinese"};
    }
    if (name.find("english") != std::string::npos || startsWith(name, "en"))
        return {kLanguageEnglish, "Language: ", "Language_English"};
    if (startsWith(name, "ja"))
        return {kLanguageJapanese, "Language: ", "Language_Japan"};
    // Anything unmatched, the empty name included, gets the default: English with the default log
    // message.
    return {};
}

std::string userLocaleName() {
    // setlocale with "" also sets the program's whole locale from the environment. If it returns
    // null, the LC_MESSAGES query is skipped.
    const char* set = std::setlocale(LC_ALL, "");
    const char* messages = set != nullptr ? std::setlocale(LC_MESSAGES, nullptr) : nullptr;
    if (meaningful(messages))
        return lowerCase(messages);
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            return lowerCase(value);
    }
    // Reached when no variable is set. It returns the library's name, even "C" or "POSIX", or "".
    return lowerCase(messages != nullptr ? messages : "");
}

Language detectLanguage() {
    const std::string name = userLocaleName();
    logNormal("Detect language: ", name.c_str());
    const LanguageChoice choice = chooseLanguage(name);
    logNormal(choice.logMessage, choice.logName);
    return choice.language;
}

} // namespace kelvane_monitor
