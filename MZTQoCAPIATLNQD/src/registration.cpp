// Registration of the class under the current user's classes, standing in
// for the registry scripts of the Windows build. There is no type library.
#include <string>

#include "module.h"
#include "mztqocapi/imztqocapinqd.h"
#include "platform/registry.h"

namespace mztqocapi {

using namespace qo::platform;

namespace {

// These three strings, the AppID and the module file name are written as they are into the class
// registration.
constexpr const char* kClassDescription = "MZTQoCAPINQD Class";
constexpr const char* kAppName = "MZTQoCAPIATLNQD";
constexpr const char* kModuleFileName = "MZTQoCAPIATLNQD.so";
// Recompose on resize, can't link inside, inside-out, activate when
// visible, set client site first.
constexpr const char* kOleMiscStatus = "131473";

// Only access denied keeps its own meaning; every other registry failure becomes E_FAIL.
HRESULT fromStatus(RegStatus status) {
    if (status == RegStatus::Ok)
        return kS_OK;
    return status == RegStatus::AccessDenied ? kE_ACCESSDENIED : kE_FAIL;
}

// Each value is a string under the classes hive.
HRESULT setText(const std::string& key, const std::string& name, const std::string& value) {
    return fromStatus(regSetValue(Hive::ClassesRoot, key, name, RegValue::string(value)));
}

} // namespace

HRESULT registerComponent(const std::string& libraryPath) {
    // The path becomes the server path as it is, so an empty one (from modulePath when the module
    // is unknown) or a relative one is refused.
    if (libraryPath.empty() || libraryPath[0] != '/')
        return kE_UNEXPECTED;
    const std::string appId = guidToString(kAPPID_MZTQoCAPIATLNQD);
    const std::string classKey = "CLSID\\" + guidToString(kCLSID_MZTQoCAPINQD);

    // Each step runs only while every earlier one succeeded, so the first failure is returned and
    // later entries are not written. Entries already written stay in place.
    HRESULT hr = setText("AppID\\" + appId, "", kAppName);
    if (succeeded(hr))
        hr = setText(std::string("AppID\\") + kModuleFileName, "AppID", appId);
    if (succeeded(hr))
        hr = comWriteClassRegistration(kCLSID_MZTQoCAPINQD, kClassDescription, libraryPath,
                                       kProgID_MZTQoCAPINQD, kVersionIndependentProgID_MZTQoCAPINQD,
                                       "Apartment");
    if (succeeded(hr))
        hr = setText(classKey, "AppID", appId);
    // These two keys are created without values.
    for (const char* emptyKey : {"Programmable", "Control"})
        if (succeeded(hr))
            hr = fromStatus(regCreateKey(Hive::ClassesRoot, classKey + "\\" + emptyKey));
    if (succeeded(hr))
        hr = setText(classKey + "\\MiscStatus", "", "0");
    if (succeeded(hr))
        hr = setText(classKey + "\\MiscStatus\\1", "", kOleMiscStatus);
    if (succeeded(hr))
        hr = setText(classKey + "\\TypeLib", "", guidToString(kLIBID_MZTQoCAPIATLNQDLib));
    if (succeeded(hr))
        hr = setText(classKey + "\\Version", "", "1.0");
    return hr;
}

// Removes the class and both program identifiers; AppID entries written at registration remain.
HRESULT unregisterComponent() {
    return comRemoveClassRegistration(kCLSID_MZTQoCAPINQD, kProgID_MZTQoCAPINQD,
                                      kVersionIndependentProgID_MZTQoCAPINQD);
}

} // namespace mztqocapi
