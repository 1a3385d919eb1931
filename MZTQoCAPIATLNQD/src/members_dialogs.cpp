// Members that show a dialog of their own: the certificate dialog and the
// open-file dialog.
#include <string>

#include "component_object.h"
#include "dialog/dialog_layer.h"
#include "platform/codepage.h"
#include "qocapi/page_paths.h"
#include "status_messages.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

// Paths and dialog texts are UTF-8 on this platform, whatever the object's
// code page: they go to the file system and to the desktop, not into data.
std::string utf8Argument(Bstr text) {
    std::string out;
    // A text that cannot be converted counts as none given.
    (void)qo::platform::wideToCodePage(qo::platform::kCodePageUtf8, bstrView(text), out);
    return out;
}

// A page names where the dialog starts; it starts there only when that
// folder is one a page may name at all, otherwise in the user's home.
std::string allowedInitialFolder(const std::string& folder) {
    if (folder.empty())
        return std::string();
    std::string resolved;
    if (qoxCAPIResolvePagePath(folder.c_str(), QoPagePathUse::Read, &resolved) != kStatusOk)
        return std::string();
    return resolved;
}

// Only a name: a proposed file name never leads the dialog elsewhere.
std::string baseName(const std::string& name) {
    const std::string::size_type slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

} // namespace

HRESULT CMZTQoCAPINQD::RQCAPIShowCertificateDlg(Bstr strMsg, Bstr strCert, std::int32_t* iRtn) {
    return guarded([&]() -> HRESULT {
        if (iRtn == nullptr)
            return kE_POINTER;
        *iRtn = 0;
        kelvane::SecretBuffer cert;
        if (!requiredArgument(strCert, cert)) {
            *iRtn = state_.lastError;
            return kS_OK;
        }
        // The message is shown as it came, without the code-page round trip.
        const int status = QoDlg_ShowCertificate(bstrView(strMsg), cert.str());
        *iRtn = state_.lastError = status;
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPI_GetFilePath(Bstr title, Bstr fileDesc, Bstr fileType, Bstr initPath,
                                          Bstr initFile, Bstr* filePath) {
    return guarded([&]() -> HRESULT {
        if (filePath == nullptr)
            return kE_POINTER;
        *filePath = nullptr;
        QoDlgFileDialog dialog;
        dialog.title = utf8Argument(title);
        dialog.filterLabel = utf8Argument(fileDesc);
        const std::string type = utf8Argument(fileType);
        // A bare extension becomes a pattern and the extension a typed name
        // gets; a pattern is taken as it is.
        const bool bare = !type.empty() && type.find('*') == std::string::npos;
        dialog.pattern = bare ? "*." + type : type.empty() ? std::string(1, '*') : type;
        dialog.defaultExtension = bare ? "." + type : std::string();
        dialog.pfxCheck = false;
        dialog.initialFolder = allowedInitialFolder(utf8Argument(initPath));
        dialog.fileName = baseName(utf8Argument(initFile));
        std::string path;
        const int status = QoDlg_OpenFile(dialog, path);
        state_.lastError = status;
        if (status != kStatusOk)
            return kS_OK;
        std::u16string wide;
        if (!qo::platform::codePageToWide(qo::platform::kCodePageUtf8, path, wide)) {
            state_.lastError = kStatusCodePageConversion;
            return kS_OK;
        }
        const int stored = wideToResult(wide, filePath);
        if (stored != kStatusOk)
            state_.lastError = stored;
        return kS_OK;
    });
}

} // namespace mztqocapi
