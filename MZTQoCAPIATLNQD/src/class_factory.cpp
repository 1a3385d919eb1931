/*
 * Creates CMZTQoCAPINQD objects on request and counts server locks for the module. A single
 * factory lives as a function-local static returned by classFactory, so its reference counts are
 * fixed and QueryInterface adds no reference. CreateInstance builds a new object, asks it for the
 * requested interface, then drops its own reference.
 */
#include "class_factory.h"

#include <atomic>
#include <new>

#include "component_object.h"

namespace mztqocapi {

using namespace qo::platform;

namespace {

std::atomic<std::int32_t> gServerLocks{0};

} // namespace

HRESULT ClassFactory::QueryInterface(const Guid& iid, void** out) {
    if (out == nullptr)
        return kE_POINTER;
    if (iid == kIID_IUnknown || iid == kIID_IClassFactory) {
        *out = static_cast<IClassFactory*>(this);
        return kS_OK;
    }
    *out = nullptr;
    return kE_NOINTERFACE;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, const Guid& iid, void** out) {
    if (out == nullptr)
        return kE_POINTER;
    *out = nullptr;
    if (outer != nullptr)
        return kCLASS_E_NOAGGREGATION;
    CMZTQoCAPINQD* object = nullptr;
    try {
        object = new CMZTQoCAPINQD;
    } catch (...) {
        // Nothing may cross the module boundary as an exception.
        return kE_OUTOFMEMORY;
    }
    // For any interface other than IUnknown or IMZTQoCAPINQD, this leaves *out null and returns
    // kE_NOINTERFACE.
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release(); // the caller's reference, if any, keeps it
    return hr;
}

HRESULT ClassFactory::LockServer(bool lock) {
    // An unlock with no lock outstanding leaves the count at zero instead of going negative.
    if (lock)
        ++gServerLocks;
    else if (gServerLocks > 0)
        --gServerLocks;
    return kS_OK;
}

std::int32_t ClassFactory::serverLocks() {
    return gServerLocks;
}

ClassFactory& classFactory() {
    // Built on the first call; C++ makes that initialization thread-safe, and the factory lasts
    // until static destruction.
    static ClassFactory factory;
    return factory;
}

} // namespace mztqocapi
