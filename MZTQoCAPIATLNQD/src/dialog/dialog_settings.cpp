/*
 * Holds the dialog layer's settings. The setters check and store what a page chose in that
 * object's own QoDlgObjectSettings. A thread-local pointer, set and restored by QoDlgObjectScope,
 * lends the calling object's settings to the dialogs its call shows. One mutex guards the
 * process-wide carry-over and the last status. Setters that report a status also leave it in the
 * layer, so QoDlg_GetStatus returns the outcome of the last of them. Display text is kept only as
 * UTF-8 in a self-wiping buffer, and each temporary copy of it is wiped before it is released.
 */
#include "dialog/dialog_settings.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string.h>
#include <strings.h>

#include "platform/codepage.h"
#include "platform/secure_wipe.h"
#include "status_messages.h"

using namespace mztqocapi;

namespace {

// Calls into the component are serialised by their host; the lock only keeps
// a stray second thread from tearing the carry-over.
std::mutex gLock;
QoDlgCarryOver gCarryOver;
// Starts as kStatusOk and holds the status of the last setter or dialog, read through
// QoDlg_GetStatus.
int gStatus = kStatusOk;

// The settings of the object whose call runs on this thread.
thread_local QoDlgObjectSettings* tCurrent = nullptr;

// Stores and returns in one step, so a setter can end with `return setStatus(...)`.
int setStatus(int status) {
    std::lock_guard lock(gLock);
    return gStatus = status;
}

// Takes the first non-empty variable in the order LC_ALL, LC_MESSAGES, LANG. With none set it
// returns an empty string, which QoDlg_SystemDefaultLanguage maps to English.
std::string localeForMessages() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return {};
}

// The UTF-8 form of a display text, in a buffer that wipes itself.
kelvane::SecretBuffer utf8Secret(std::u16string_view text) {
    std::string utf8;
    // A text that cannot be converted leaves `utf8` empty: no display text.
    (void)qo::platform::wideToCodePage(qo::platform::kCodePageUtf8, text, utf8);
    kelvane::SecretBuffer out;
    out.append(utf8.data(), utf8.size());
    // Growing to capacity does not reallocate, so the wipe also covers spare bytes left in the
    // buffer that held the converted text.
    utf8.resize(utf8.capacity());
    qo::platform::wipeSecret(utf8.data(), utf8.size());
    return out;
}

} // namespace

int QoDlg_SystemDefaultLanguage() {
    const std::string locale = localeForMessages();
    // Case-insensitive prefix match: "zh_TW.UTF-8" gives Traditional Chinese, "ZH_cn" gives
    // Simplified, "ja_JP" gives Japanese, and "C" or an empty locale gives English.
    const auto startsWith = [&locale](const char* prefix) {
        return strncasecmp(locale.c_str(), prefix, std::strlen(prefix)) == 0;
    };
    if (startsWith("zh")) {
        // Only the People's Republic variant is the simplified sublanguage.
        return startsWith("zh_CN") ? kQoDlgLanguageSimplifiedChinese
                                   : kQoDlgLanguageTraditionalChinese;
    }
    if (startsWith("ja"))
        return kQoDlgLanguageJapanese;
    return kQoDlgLanguageEnglish;
}

int QoDlg_SetParentWindow(QoDlgObjectSettings& settings, std::uint64_t window) {
    // A zero window id is rejected and the earlier parent window stays.
    if (window == 0)
        return setStatus(kStatusBadArgument);
    settings.parentWindow = window;
    return setStatus(kStatusOk);
}

int QoDlg_SetLanguage(QoDlgObjectSettings& settings, const char* name) {
    // Returns either a language index or a negated status, so one `index < 0` test covers both
    // failures. For example, "fr" gives -kStatusNotAvailable, the layer status becomes
    // kStatusNotAvailable and the language is left unchanged.
    const int index = [name] {
        if (name == nullptr)
            return -kStatusBadArgument;
        if (strcasecmp(name, "big5") == 0)
            return static_cast<int>(kQoDlgLanguageTraditionalChinese);
        if (strcasecmp(name, "english") == 0)
            return static_cast<int>(kQoDlgLanguageEnglish);
        if (strcasecmp(name, "gb") == 0)
            return static_cast<int>(kQoDlgLanguageSimplifiedChinese);
        if (strcasecmp(name, "jp") == 0)
            return static_cast<int>(kQoDlgLanguageJapanese);
        if (strcasecmp(name, "default") == 0)
            return QoDlg_SystemDefaultLanguage();
        return -kStatusNotAvailable;
    }();
    if (index < 0)
        return setStatus(-index);
    settings.language = index;
    return setStatus(kStatusOk);
}

void QoDlg_SetTitle(QoDlgObjectSettings& settings, const char16_t* text) {
    // A null title keeps the earlier one and leaves the status untouched.
    if (text == nullptr)
        return;
    std::u16string title(text);
    // Counted in UTF-16 units: a 70-unit title keeps its first 59.
    if (title.size() > kQoDlgTitleMax)
        title.resize(kQoDlgTitleMax);
    settings.title = std::move(title);
}

void QoDlg_SetLogo(QoDlgObjectSettings& settings, int bitmap) {
    // Values outside 1..65534, such as 0 or 65535, fall back to the default logo 10000.
    settings.logo = bitmap >= 1 && bitmap <= 65534 ? bitmap : kQoDlgDefaultLogo;
}

void QoDlg_SetDisplayTextA(QoDlgObjectSettings& settings, const char* bytes, std::size_t count) {
    // The old text is dropped first, so bytes that are empty, null or not convertible leave no
    // display text at all rather than the previous one.
    QoDlg_DiscardDisplayText(settings);
    std::u16string text;
    // Bytes that cannot be converted leave `text` empty: no display text.
    if (bytes != nullptr && count > 0)
        (void)qo::platform::codePageToWide(qo::platform::kCodePageBig5,
                                           std::string_view(bytes, count), text);
    if (!text.empty())
        settings.displayText = utf8Secret(text);
    // Wipes the UTF-16 copy across its whole capacity before it is freed.
    text.resize(text.capacity());
    qo::platform::wipeSecret(text.data(), text.size() * sizeof(char16_t));
}

int QoDlg_SetDisplayTextW(QoDlgObjectSettings& settings, const char16_t* text, std::size_t length) {
    QoDlg_DiscardDisplayText(settings);
    if (text == nullptr)
        return setStatus(kStatusBadArgument);
    // A failed allocation while copying becomes kStatusNoMemory, and the display text stays
    // discarded.
    try {
        settings.displayText = utf8Secret(std::u16string_view(text, length));
    } catch (const std::bad_alloc&) {
        return setStatus(kStatusNoMemory);
    }
    return setStatus(kStatusOk);
}

void QoDlg_SetHtmlFlag(QoDlgObjectSettings& settings, std::uint32_t flags) {
    // The flag can only be turned on here, never cleared.
    if ((flags & kQoDlgHtmlFlagBit) != 0)
        settings.html = true;
}

int QoDlg_SetFont(QoDlgObjectSettings& settings, const char16_t* face, int height) {
    if (face == nullptr || face[0] == u'\0')
        return setStatus(kStatusBadArgument);
    std::u16string name(face);
    if (name.size() > kQoDlgFontFaceMax)
        name.resize(kQoDlgFontFaceMax);
    settings.fontFace = std::move(name);
    // A height of 0 keeps the earlier height, while the face, already required to be non-empty, is
    // cut to 29 units.
    if (height != 0)
        settings.fontHeight = height;
    return setStatus(kStatusOk);
}

void QoDlg_DiscardDisplayText(QoDlgObjectSettings& settings) {
    settings.displayText.reset(); // the buffer wipes itself
}

// Saves the pointer that was current, so that when a nested scope ends the outer object's settings
// come back instead of null.
QoDlgObjectScope::QoDlgObjectScope(QoDlgObjectSettings& settings) : previous_(tCurrent) {
    tCurrent = &settings;
}

QoDlgObjectScope::~QoDlgObjectScope() {
    tCurrent = previous_;
}

QoDlgObjectSettings* QoDlg_CurrentObject() {
    return tCurrent;
}

int QoDlg_GetStatus() {
    std::lock_guard lock(gLock);
    return gStatus;
}

int QoDlg_SetStatus(int status) {
    return setStatus(status);
}

QoDlgCarryOver QoDlg_GetCarryOver() {
    std::lock_guard lock(gLock);
    return gCarryOver;
}

void QoDlg_RememberSort(const kelvane::dialog::SortState& sort) {
    std::lock_guard lock(gLock);
    gCarryOver.sort = sort;
}

void QoDlg_RememberColumnWidths(const kelvane::dialog::ColumnWidths& reported) {
    std::lock_guard lock(gLock);
    // The widths the dialog reported are merged into the kept widths, not swapped in whole.
    gCarryOver.columnWidths = kelvane::dialog::mergeColumnWidths(gCarryOver.columnWidths, reported);
}

void QoDlg_RememberPlaces(const kelvane::dialog::Places& places) {
    std::lock_guard lock(gLock);
    gCarryOver.places = places;
}

void QoDlg_ResetCarryOver() {
    std::lock_guard lock(gLock);
    // Also sets the status back to kStatusOk, the value a freshly loaded process has.
    gCarryOver = QoDlgCarryOver{};
    gStatus = kStatusOk;
}
