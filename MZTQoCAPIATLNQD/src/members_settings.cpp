// Settings and environment members that change the object's or the process's
// settings. What they set for dialogs stays with the object.
#include <string>

#include "browser_window.h"
#include "component_object.h"
#include "dialog/dialog_settings.h"
#include "process_settings.h"
#include "qocapi/qocapi_state.h"
#include "status_messages.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

constexpr const char16_t* kPublisherTitleEnglish = u"Velmora CAPI Crypto Module";
constexpr const char16_t* kPublisherTitleTraditional = u"Velmora CAPI 密碼模組";
constexpr const char16_t* kPartnerTitleEnglish = u"Ostrum CAPI Crypto Module";
constexpr const char16_t* kPartnerTitleSimplified = u"Ostrum CAPI 密码模块";
constexpr const char16_t* kPartnerTitleTraditional = u"Ostrum CAPI 密碼模組";

constexpr int kPublisherLogo = 30051;
constexpr int kPartnerLogo = 30052;

std::u16string firstCharacters(std::u16string_view text, std::size_t count) {
    return std::u16string(text.substr(0, count));
}

// Language names are ASCII; anything else can match no name.
std::string asciiName(std::u16string_view text) {
    std::string name;
    for (char16_t c : text)
        name.push_back(c < 0x80 ? static_cast<char>(c) : '\x7f');
    return name;
}

} // namespace

HRESULT CMZTQoCAPINQD::SetCodePage(std::int32_t codepage) {
    state_.codePage = static_cast<std::uint32_t>(codepage);
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::GetErrorCode(std::int32_t* ErrorCode) {
    if (ErrorCode == nullptr)
        return kE_POINTER;
    *ErrorCode = state_.lastError;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::CheckKeyUsage(std::int32_t iCheck) {
    qoxCAPISetKeyUsageSwitch(iCheck != 0);
    return kS_OK;
}

void CMZTQoCAPINQD::applyDialogTitle() {
    const bool english = equalsIgnoreCase(state_.languageName, "english");
    const bool simplified = equalsIgnoreCase(state_.languageName, "gb");
    if (equalsIgnoreCase(state_.logoName, "ostrum"))
        QoDlg_SetTitle(state_.dialog, english      ? kPartnerTitleEnglish
                                      : simplified ? kPartnerTitleSimplified
                                                   : kPartnerTitleTraditional);
    else
        QoDlg_SetTitle(state_.dialog,
                       english || simplified ? kPublisherTitleEnglish : kPublisherTitleTraditional);
}

HRESULT CMZTQoCAPINQD::RQCAPISetDlgLogo(Bstr strLog) {
    return guarded([&]() -> HRESULT {
        if (strLog == nullptr) {
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        }
        const std::u16string_view name = bstrView(strLog);
        state_.logoName = firstCharacters(name, kLogoNameMax);
        if (equalsIgnoreCase(name, "brellix") || equalsIgnoreCase(name, "ostrum")) {
            applyDialogTitle();
            QoDlg_SetLogo(state_.dialog,
                          equalsIgnoreCase(name, "ostrum") ? kPartnerLogo : kPublisherLogo);
        }
        state_.lastError = kStatusOk;
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQXCAPISetLanguage(Bstr strLanguage, std::int32_t* Ret) {
    return guarded([&]() -> HRESULT {
        if (Ret == nullptr)
            return kE_POINTER;
        int status;
        if (strLanguage == nullptr) {
            status = QoDlg_SetLanguage(state_.dialog, nullptr);
        } else {
            const std::u16string_view name = bstrView(strLanguage);
            status = QoDlg_SetLanguage(state_.dialog, asciiName(name).c_str());
            if (status == kStatusOk) {
                state_.languageName = firstCharacters(name, kLanguageNameMax);
                applyDialogTitle();
            }
        }
        *Ret = status;
        state_.lastError = status;
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQXCAPISetParentWindowHandle(std::int32_t hParent) {
    // Window ids are unsigned 32-bit numbers carried in a signed int.
    // The member succeeds whatever the dialog layer makes of the window;
    // the dialog layer keeps its own status.
    (void)QoDlg_SetParentWindow(state_.dialog, static_cast<std::uint32_t>(hParent));
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::RQCAPISetDisplayMessage(Bstr strMessage) {
    // The member succeeds whatever the dialog layer makes of the text (it
    // keeps its own status); the last status is cleared.
    (void)QoDlg_SetDisplayTextW(state_.dialog, strMessage, qo::platform::bstrLength(strMessage));
    state_.lastError = kStatusOk;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::RQCAPISetDisplayMessageFont(Bstr font, std::int32_t size) {
    return guarded([&]() -> HRESULT {
        // The member succeeds whatever the dialog layer makes of the font
        // (it keeps its own status); the last status is cleared.
        (void)QoDlg_SetFont(state_.dialog, font, size);
        state_.lastError = kStatusOk;
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIShowDebugMessage(std::int32_t bShow) {
    setDebugMessages(bShow);
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::UserBrowser(Bstr bBrowser, std::int32_t* Ret) {
    return guarded([&]() -> HRESULT {
        if (Ret == nullptr)
            return kE_POINTER;
        state_.browserWindow = findBrowserWindow(bstrView(bBrowser));
        *Ret = 0;
        return kS_OK;
    });
}

} // namespace mztqocapi
