// Members that report on the environment: version, folders, permissions.
#include <string>

#include "component_log.h"
#include "component_object.h"
#include "kelvane/tools.h"
#include "platform/codepage.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "status_messages.h"
#include "version_resource.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

// A temporary path longer than this many bytes gives no result.
constexpr std::size_t kTempPathMax = 100;
// The registry key that RQCAPI_CheckPermission creates and then deletes.
constexpr const char* kPermissionProbeKey = "Software\\Brellix\\Tundrel\\RQCAPIATL";

// Paths are file-system bytes (UTF-8), not text in the object's code page.
void pathResult(const std::string& path, Bstr* out) {
    std::u16string wide;
    *out = nullptr;
    // A path that cannot be converted gives no result text.
    if (qo::platform::codePageToWide(qo::platform::kCodePageUtf8, path, wide))
        (void)wideToResult(wide, out);
}

} // namespace

// The flag is ignored. Only a null ver fails, with E_POINTER.
HRESULT CMZTQoCAPINQD::RQ_GETVersion(std::int32_t flag, Bstr* ver) {
    return guarded([&]() -> HRESULT {
        (void)flag;
        if (ver == nullptr)
            return kE_POINTER;
        *ver = nullptr;
        std::u16string version;
        // Spaces are dropped and each byte is widened as an unsigned char; for example "1, 0, 2,
        // 5" becomes "1,0,2,5".
        for (const char* c = componentFileVersion(); *c != '\0'; ++c)
            if (*c != ' ')
                version.push_back(static_cast<unsigned char>(*c));
        // The version is plain ASCII: its conversion cannot fail.
        if (!version.empty())
            (void)wideToResult(version, ver);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQGetTempPath(Bstr* path) {
    return guarded([&]() -> HRESULT {
        if (path == nullptr)
            return kE_POINTER;
        *path = nullptr;
        const std::string folder = getUserTempPath();
        // An empty folder, or one longer than kTempPathMax bytes, leaves the result null.
        if (!folder.empty() && folder.size() <= kTempPathMax)
            pathResult(folder, path);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQGetMyDocumentsPath(Bstr* path) {
    return guarded([&]() -> HRESULT {
        if (path == nullptr)
            return kE_POINTER;
        *path = nullptr;
        const std::string folder = qo::platform::documentsFolder();
        // A trailing slash is added when it is missing: "/home/u/Documents" becomes
        // "/home/u/Documents/".
        if (!folder.empty())
            pathResult(folder.back() == '/' ? folder : folder + "/", path);
        return kS_OK;
    });
}

// Probes write access to the local-machine hive by creating the key, setting a value in it and
// deleting it. The result goes to rtn only; lastError is left alone.
HRESULT CMZTQoCAPINQD::RQCAPI_CheckPermission(std::int32_t* rtn) {
    return guarded([&]() -> HRESULT {
        using namespace qo::platform;
        if (rtn == nullptr)
            return kE_POINTER;
        const bool written =
            regCreateKey(Hive::LocalMachine, kPermissionProbeKey) == RegStatus::Ok &&
            regSetValue(Hive::LocalMachine, kPermissionProbeKey, "value", RegValue::string("0")) ==
                RegStatus::Ok;
        // The deletion is tried only after both writes succeeded. Only all three succeeding gives
        // kStatusOk; any failure gives kStatusPathRefused.
        const bool removed =
            written && regDeleteKey(Hive::LocalMachine, kPermissionProbeKey) == RegStatus::Ok;
        *rtn = removed ? kStatusOk : kStatusPathRefused;
        return kS_OK;
    });
}

// RQCAPI_GetFilePath shows a dialog: members_dialogs.cpp.

} // namespace mztqocapi
