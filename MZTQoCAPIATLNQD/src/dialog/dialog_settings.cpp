#include "dialog/dialog_settings.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string.h>
#include <strings.h>

#include "platform/codepage.h"
#include "status_codes.h"

using namespace mztqocapi;

namespace {

// Calls into the component are serialised by their host; the lock only keeps
// a stray second thread from tearing a string.
std::mutex gLock;
QoDlgSettings gSettings;

void releaseDisplayText() {
    if (gSettings.displayText) {
        std::u16string& text = *gSettings.displayText;
        text.resize(text.capacity());
        if (!text.empty())
            explicit_bzero(text.data(), text.size() * sizeof(char16_t));
    }
    gSettings.displayText.reset();
}

std::string localeForMessages() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return {};
}

} // namespace

int QoDlg_SystemDefaultLanguage() {
    const std::string locale = localeForMessages();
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

int QoDlg_SetParentWindow(std::uint64_t window) {
    std::lock_guard lock(gLock);
    if (window == 0)
        return gSettings.status = kStatusBadArgument;
    gSettings.parentWindow = window;
    return gSettings.status = kStatusOk;
}

int QoDlg_SetLanguage(const char* name) {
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
    std::lock_guard lock(gLock);
    if (index < 0)
        return gSettings.status = -index;
    gSettings.language = index;
    return gSettings.status = kStatusOk;
}

void QoDlg_SetTitle(const char16_t* text) {
    if (text == nullptr)
        return;
    std::u16string title(text);
    if (title.size() > kQoDlgTitleMax)
        title.resize(kQoDlgTitleMax);
    std::lock_guard lock(gLock);
    gSettings.title = std::move(title);
}

void QoDlg_SetLogo(int bitmap) {
    std::lock_guard lock(gLock);
    gSettings.logo = bitmap >= 1 && bitmap <= 65534 ? bitmap : kQoDlgDefaultLogo;
}

void QoDlg_SetDisplayTextA(const char* bytes, std::size_t count) {
    std::u16string text;
    if (bytes != nullptr && count > 0)
        qo::platform::codePageToWide(qo::platform::kCodePageBig5, std::string_view(bytes, count),
                                     text);
    std::lock_guard lock(gLock);
    releaseDisplayText();
    if (!text.empty())
        gSettings.displayText = std::move(text);
}

int QoDlg_SetDisplayTextW(const char16_t* text, std::size_t length) {
    std::lock_guard lock(gLock);
    releaseDisplayText();
    if (text == nullptr)
        return gSettings.status = kStatusBadArgument;
    try {
        gSettings.displayText = std::u16string(text, length);
    } catch (const std::bad_alloc&) {
        return gSettings.status = kStatusNoMemory;
    }
    return gSettings.status = kStatusOk;
}

void QoDlg_SetHtmlFlag(std::uint32_t flags) {
    if ((flags & kQoDlgHtmlFlagBit) == 0)
        return;
    std::lock_guard lock(gLock);
    gSettings.html = true; // never cleared for the life of the process
}

int QoDlg_SetFont(const char16_t* face, int height) {
    std::lock_guard lock(gLock);
    if (face == nullptr || face[0] == u'\0')
        return gSettings.status = kStatusBadArgument;
    std::u16string name(face);
    if (name.size() > kQoDlgFontFaceMax)
        name.resize(kQoDlgFontFaceMax);
    gSettings.fontFace = std::move(name);
    if (height != 0)
        gSettings.fontHeight = height;
    return gSettings.status = kStatusOk;
}

int QoDlg_GetStatus() {
    std::lock_guard lock(gLock);
    return gSettings.status;
}

int QoDlg_SetStatus(int status) {
    std::lock_guard lock(gLock);
    return gSettings.status = status;
}

bool QoDlg_DisplayTextUtf8(kelvane::SecretBuffer& out) {
    std::lock_guard lock(gLock);
    out.wipe();
    if (!gSettings.displayText)
        return false;
    std::string utf8;
    qo::platform::wideToCodePage(qo::platform::kCodePageUtf8, *gSettings.displayText, utf8);
    out.append(utf8.data(), utf8.size());
    utf8.resize(utf8.capacity());
    explicit_bzero(utf8.data(), utf8.size());
    return true;
}

void QoDlg_ReleaseDisplayText() {
    std::lock_guard lock(gLock);
    releaseDisplayText();
}

void QoDlg_RememberSort(const kelvane::dialog::SortState& sort) {
    std::lock_guard lock(gLock);
    gSettings.sort = sort;
}

void QoDlg_RememberColumnWidths(const kelvane::dialog::ColumnWidths& reported) {
    std::lock_guard lock(gLock);
    gSettings.columnWidths = kelvane::dialog::mergeColumnWidths(gSettings.columnWidths, reported);
}

void QoDlg_RememberPlaces(const kelvane::dialog::Places& places) {
    std::lock_guard lock(gLock);
    gSettings.places = places;
}

QoDlgSettings QoDlg_GetSettings() {
    std::lock_guard lock(gLock);
    return gSettings;
}

void QoDlg_ResetSettings() {
    std::lock_guard lock(gLock);
    releaseDisplayText();
    gSettings = QoDlgSettings{};
}
