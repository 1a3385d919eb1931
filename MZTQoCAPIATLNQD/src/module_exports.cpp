// The four exports of the in-process server; nothing else leaves the library.
#include "class_factory.h"
#include "component_object.h"
#include "dialog/dialog_layer.h"
#include "module.h"
#include "mztqocapi/imztqocapinqd.h"

using namespace qo::platform;

#define MZTQOCAPI_EXPORT extern "C" __attribute__((visibility("default")))

// Process attach: from here on every dialog the crypto layers need, and every
// addition to a Root store, goes through the component's dialog layer.
__attribute__((constructor)) static void attachModule() {
    try {
        QoDlg_InstallHooks();
    } catch (...) {
        // Without hooks the layers answer that no dialog can be shown.
    }
}

MZTQOCAPI_EXPORT HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** out) {
    if (out == nullptr)
        return kE_POINTER;
    *out = nullptr;
    if (mztqocapi::modulePath().empty())
        return kE_UNEXPECTED;
    if (clsid == nullptr || iid == nullptr || *clsid != kCLSID_MZTQoCAPINQD)
        return kCLASS_E_CLASSNOTAVAILABLE;
    return mztqocapi::classFactory().QueryInterface(*iid, out);
}

MZTQOCAPI_EXPORT HRESULT DllRegisterServer() {
    try {
        return mztqocapi::registerComponent(mztqocapi::modulePath());
    } catch (...) {
        return kE_UNEXPECTED;
    }
}

MZTQOCAPI_EXPORT HRESULT DllUnregisterServer() {
    try {
        return mztqocapi::unregisterComponent();
    } catch (...) {
        return kE_UNEXPECTED;
    }
}

MZTQOCAPI_EXPORT HRESULT DllCanUnloadNow() {
    return mztqocapi::CMZTQoCAPINQD::liveObjects() == 0 &&
                   mztqocapi::ClassFactory::serverLocks() == 0
               ? kS_OK
               : kS_FALSE;
}
