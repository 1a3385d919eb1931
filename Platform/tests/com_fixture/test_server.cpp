// A minimal in-process server: one class with a counter, its factory and the
// four module exports, registering itself with its own path.
#include <atomic>
#include <dlfcn.h>
#include <string>

#include "test_server.h"

using namespace qo::platform;
using com_fixture::ITestCounter;

namespace {

// Counts TestCounter objects that are alive; LiveObjects and DllCanUnloadNow both read it.
std::atomic<int> gLiveObjects{0};

class TestCounter final : public ITestCounter, private RefCounted {
public:
    TestCounter() { ++gLiveObjects; }
    ~TestCounter() { --gLiveObjects; }

    // Every successful query hands out an added reference, which the caller must Release.
    HRESULT QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr)
            return kE_POINTER;
        if (iid == kIID_IUnknown || iid == com_fixture::kIID_ITestCounter) {
            *out = static_cast<ITestCounter*>(this);
            AddRef();
            return kS_OK;
        }
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return addRefImpl(); }
    // The object deletes itself when its last reference is released.
    std::uint32_t Release() override {
        const std::uint32_t left = releaseImpl();
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT Add(std::int32_t amount, std::int32_t* total) override {
        total_ += amount;
        *total = total_;
        return kS_OK;
    }
    HRESULT LiveObjects(std::int32_t* count) override {
        *count = gLiveObjects;
        return kS_OK;
    }

private:
    std::int32_t total_ = 0;
};

// Only one factory exists, as a global that is never deleted, so AddRef and Release return fixed
// numbers and QueryInterface adds no reference.
class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override {
        if (iid == kIID_IUnknown || iid == kIID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            return kS_OK;
        }
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return 2; }
    std::uint32_t Release() override { return 1; }
    // On success, the caller's pointer carries the reference that QueryInterface added. The
    // Release that follows gives up this function's own hold, and when QueryInterface fails, that
    // Release is the one that frees the object.
    HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override {
        if (outer != nullptr)
            return kCLASS_E_NOAGGREGATION;
        auto* object = new TestCounter;
        const HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    }
    HRESULT LockServer(bool) override { return kS_OK; }
};

Factory gFactory;

// dladdr on a function defined here reports the file this library was loaded from, which is the
// path the registration records. The result is empty when the lookup fails.
std::string ownPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownPath), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(const Guid* clsid, const Guid* iid, void** out) {
    // The output is cleared before any class check, so every failure leaves a null pointer.
    if (out == nullptr)
        return kE_POINTER;
    *out = nullptr;
    if (clsid == nullptr || *clsid != com_fixture::kCLSID_TestCounter)
        return kCLASS_E_CLASSNOTAVAILABLE;
    return gFactory.QueryInterface(*iid, out);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    // Registers the class under the loaded library's own path with the "Apartment" threading
    // model.
    return comWriteClassRegistration(com_fixture::kCLSID_TestCounter, "Test Counter", ownPath(),
                                     com_fixture::kTestCounterProgId,
                                     com_fixture::kTestCounterViProgId, "Apartment");
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return comRemoveClassRegistration(com_fixture::kCLSID_TestCounter,
                                      com_fixture::kTestCounterProgId,
                                      com_fixture::kTestCounterViProgId);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    // Returns kS_FALSE while any TestCounter is still alive.
    return gLiveObjects == 0 ? kS_OK : kS_FALSE;
}

// What a session's adapter copy does with the COM layer linked into it:
// create an object by class id (a registry read) and release it.
extern "C" __attribute__((visibility("default"))) HRESULT comFixtureCreateAndRelease() {
    // Initialization and uninitialization bracket the creation. The object is released only when
    // creation succeeded and yielded a pointer, and the creation status is returned unchanged.
    comInitialize();
    ITestCounter* counter = nullptr;
    const HRESULT hr =
        comCreateInstance(com_fixture::kCLSID_TestCounter, nullptr, com_fixture::kIID_ITestCounter,
                          reinterpret_cast<void**>(&counter));
    if (succeeded(hr) && counter != nullptr)
        counter->Release();
    comUninitialize();
    return hr;
}
