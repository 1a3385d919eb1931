/*
 * Provides a small in-process component runtime built on the registry and dlopen. GUIDs convert to
 * and from their braced text form, which names each class's key under the classes root.
 * Registration either writes and deletes the CLSID and ProgID keys directly, or loads a server
 * library and runs its self-registration export. Creation needs comInitialize on the calling
 * thread first; it then reads the class's InprocServer32 path, loads that library and asks its
 * DllGetClassObject for a class factory. The VARIANT helpers own BSTRs and variant arrays, freeing
 * them recursively on clear and deep-copying them on copy.
 */
#include "platform/com.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <vector>

#include "platform/check.h"
#include "platform/digits.h"
#include "platform/registry.h"

namespace qo::platform {

namespace {

// The class-object export every in-process server provides.
using GetClassObjectFn = HRESULT (*)(const Guid*, const Guid*, void**);
using ServerHookFn = HRESULT (*)();

// Per-thread count of comInitialize calls not yet matched by comUninitialize; creation on a thread
// is refused while it is zero.
thread_local unsigned gInitCount = 0;

// Maps registry results to HRESULTs: only access denial keeps its own code, and every other
// failure becomes E_FAIL.
HRESULT fromRegStatus(RegStatus status) {
    switch (status) {
    case RegStatus::Ok:
        return kS_OK;
    case RegStatus::AccessDenied:
        return kE_ACCESSDENIED;
    default:
        return kE_FAIL;
    }
}

// Reads `digits` hex digits at `text`; false on any non-hex character.
bool readHex(const char* text, int digits, std::uint64_t& out) {
    // Each digit shifts four bits in, so up to 16 digits fit the result; guidFromString asks for
    // at most 12.
    out = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = hexDigitValue(text[i]);
        if (v < 0)
            return false;
        out = (out << 4) | static_cast<std::uint64_t>(v);
    }
    return true;
}

std::string classKey(const Guid& clsid) {
    return "CLSID\\" + guidToString(clsid);
}

// Only absolute paths are loaded: a bare name would make dlopen search the
// library path, and a registry entry must not pull in whatever lies there.
void* loadServer(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return nullptr;
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Loads the library only for this call and closes the handle whatever the export returns. A
// missing library gives DLL-not-found, and a missing export gives error-in-DLL.
HRESULT runServerHook(const std::string& libraryPath, const char* exportName) {
    void* handle = loadServer(libraryPath);
    if (handle == nullptr)
        return kCO_E_DLLNOTFOUND;
    auto hook = reinterpret_cast<ServerHookFn>(dlsym(handle, exportName));
    HRESULT hr = hook != nullptr ? hook() : kCO_E_ERRORINDLL;
    dlclose(handle);
    return hr;
}

// Clears each item first, so nested BSTRs and arrays are freed recursively through variantClear.
// It then frees the item block and the header, which come from calloc and malloc in
// variantArrayCreate.
void freeArray(VariantArray* array) {
    if (array == nullptr)
        return;
    for (std::uint32_t i = 0; i < array->count; ++i)
        variantClear(&array->items[i]);
    std::free(array->items);
    std::free(array);
}

} // namespace

// ---- Guid -------------------------------------------------------------------

bool Guid::operator==(const Guid& other) const {
    return data1 == other.data1 && data2 == other.data2 && data3 == other.data3 &&
           std::memcmp(data4, other.data4, sizeof(data4)) == 0;
}

std::string guidToString(const Guid& guid) {
    // 38 characters and a terminator fit in the buffer: with data1 0x12345678 the text begins
    // {12345678- and upper-case hex fills the other groups.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                  static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                  guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

bool guidFromString(const std::string& text, Guid& out) {
    std::string body = text;
    // Braces are optional but must pair: {x without a closing brace fails, while an unbraced
    // 36-character body is read directly.
    if (!body.empty() && body.front() == '{') {
        if (body.size() < 2 || body.back() != '}')
            return false;
        body = body.substr(1, body.size() - 2);
    }
    // 8-4-4-4-12
    if (body.size() != 36 || body[8] != '-' || body[13] != '-' || body[18] != '-' ||
        body[23] != '-')
        return false;
    const char* p = body.c_str();
    std::uint64_t v1, v2, v3, v4, v5;
    // Groups start at offsets 0, 9, 14, 19 and 24, just past each dash checked above. The fourth
    // group's two bytes and the last group's six go into data4, most significant byte first.
    if (!readHex(p, 8, v1) || !readHex(p + 9, 4, v2) || !readHex(p + 14, 4, v3) ||
        !readHex(p + 19, 4, v4) || !readHex(p + 24, 12, v5))
        return false;
    Guid g{};
    g.data1 = static_cast<std::uint32_t>(v1);
    g.data2 = static_cast<std::uint16_t>(v2);
    g.data3 = static_cast<std::uint16_t>(v3);
    g.data4[0] = static_cast<std::uint8_t>(v4 >> 8);
    g.data4[1] = static_cast<std::uint8_t>(v4);
    for (int i = 0; i < 6; ++i)
        g.data4[2 + i] = static_cast<std::uint8_t>(v5 >> (8 * (5 - i)));
    out = g;
    return true;
}

// ---- VARIANT ----------------------------------------------------------------

void variantInit(Variant* v) {
    return_if_fail(v != nullptr);
    // Zeroes the whole union before tagging it empty, so no stale pointer survives for a later
    // clear to free.
    std::memset(static_cast<void*>(v), 0, sizeof(Variant));
    v->vt = kVT_EMPTY;
}

void variantClear(Variant* v) {
    return_if_fail(v != nullptr);
    // Only BSTR and variant-array values own memory; every other type is simply reset.
    if (v->vt == kVT_BSTR)
        bstrFree(v->bstrVal);
    else if (v->vt == (kVT_ARRAY | kVT_VARIANT))
        freeArray(v->array);
    variantInit(v);
}

HRESULT variantCopy(Variant* target, const Variant* source) {
    return_val_if_fail(target != nullptr && source != nullptr, kE_POINTER);
    if (target == source)
        return kS_OK;
    // The copy is built apart from target, so a failure leaves target unchanged; target is cleared
    // and overwritten only after success.
    Variant copy;
    variantInit(&copy);
    switch (source->vt) {
    case kVT_BSTR:
        copy.vt = kVT_BSTR;
        if (source->bstrVal != nullptr) {
            copy.bstrVal = bstrAlloc(source->bstrVal, bstrLength(source->bstrVal));
            if (copy.bstrVal == nullptr)
                return kE_OUTOFMEMORY;
        }
        break;
    case kVT_ARRAY | kVT_VARIANT:
        copy.vt = source->vt;
        if (source->array != nullptr) {
            copy.array = variantArrayCreate(source->array->count);
            if (copy.array == nullptr)
                return kE_OUTOFMEMORY;
            for (std::uint32_t i = 0; i < source->array->count; ++i) {
                // Each item copies recursively; on a failure the partly filled copy is cleared,
                // which frees the items done so far.
                const HRESULT hr = variantCopy(&copy.array->items[i], &source->array->items[i]);
                if (failed(hr)) {
                    variantClear(&copy);
                    return hr;
                }
            }
        }
        break;
    default:
        // Plain values: the whole union is copied as it is.
        std::memcpy(static_cast<void*>(&copy), source, sizeof(Variant));
        break;
    }
    // The struct assignment moves ownership of any BSTR or array from copy to target, which is why
    // copy is not cleared afterwards.
    variantClear(target);
    *target = copy;
    return kS_OK;
}

// The header comes from malloc and the items from calloc, matching the frees in freeArray. A zero
// count leaves items null, and each item starts as an empty variant.
VariantArray* variantArrayCreate(std::uint32_t count) {
    auto* array = static_cast<VariantArray*>(std::malloc(sizeof(VariantArray)));
    if (array == nullptr)
        return nullptr;
    array->count = count;
    array->items = nullptr;
    if (count > 0) {
        array->items = static_cast<Variant*>(std::calloc(count, sizeof(Variant)));
        if (array->items == nullptr) {
            std::free(array);
            return nullptr;
        }
        for (std::uint32_t i = 0; i < count; ++i)
            variantInit(&array->items[i]);
    }
    return array;
}

// ---- Apartment --------------------------------------------------------------

HRESULT comInitialize() {
    // The first call on a thread returns S_OK and nested calls return S_FALSE; each is still
    // counted, so every one needs its own comUninitialize.
    return ++gInitCount == 1 ? kS_OK : kS_FALSE;
}

void comUninitialize() {
    if (gInitCount > 0)
        --gInitCount;
}

bool comInitializedOnThisThread() {
    return gInitCount > 0;
}

// ---- Registration -----------------------------------------------------------

HRESULT comRegisterServer(const std::string& libraryPath) {
    return runServerHook(libraryPath, "DllRegisterServer");
}

HRESULT comUnregisterServer(const std::string& libraryPath) {
    return runServerHook(libraryPath, "DllUnregisterServer");
}

HRESULT comWriteClassRegistration(const Guid& clsid, const std::string& description,
                                  const std::string& libraryPath, const std::string& progId,
                                  const std::string& versionIndependentProgId,
                                  const std::string& threadingModel) {
    const std::string clsidText = guidToString(clsid);
    const std::string key = classKey(clsid);
    struct Entry {
        std::string key;
        const char* name;
        std::string value;
    };
    std::vector<Entry> entries = {
        {key, "", description},
        {key + "\\InprocServer32", "", libraryPath},
        {key + "\\InprocServer32", "ThreadingModel", threadingModel},
    };
    if (!progId.empty()) {
        entries.push_back({key + "\\ProgID", "", progId});
        entries.push_back({progId, "", description});
        entries.push_back({progId + "\\CLSID", "", clsidText});
    }
    if (!versionIndependentProgId.empty()) {
        entries.push_back({key + "\\VersionIndependentProgID", "", versionIndependentProgId});
        entries.push_back({versionIndependentProgId, "", description});
        entries.push_back({versionIndependentProgId + "\\CLSID", "", clsidText});
        // CurVer links the version-independent name to the versioned one only when both are given;
        // with both names, ten values are written in all.
        if (!progId.empty())
            entries.push_back({versionIndependentProgId + "\\CurVer", "", progId});
    }
    // Values are written in order and the first failure returns at once, leaving the values
    // already written in place.
    for (const Entry& e : entries) {
        const RegStatus status =
            regSetValue(Hive::ClassesRoot, e.key, e.name, RegValue::string(e.value));
        if (status != RegStatus::Ok)
            return fromRegStatus(status);
    }
    return kS_OK;
}

HRESULT comRemoveClassRegistration(const Guid& clsid, const std::string& progId,
                                   const std::string& versionIndependentProgId) {
    HRESULT result = kS_OK;
    // Each key is tried even after a failure; the first real failure is the one reported, and
    // empty names are skipped.
    for (const std::string& key : {classKey(clsid), progId, versionIndependentProgId}) {
        if (key.empty())
            continue;
        const RegStatus status = regDeleteKey(Hive::ClassesRoot, key);
        // Removing what is not there is no failure.
        if (status != RegStatus::Ok && status != RegStatus::NotFound && succeeded(result))
            result = fromRegStatus(status);
    }
    return result;
}

// ---- Creation ---------------------------------------------------------------

HRESULT comCreateInstance(const Guid& clsid, IUnknown* outer, const Guid& iid, void** out) {
    return_val_if_fail(out != nullptr, kE_POINTER);
    *out = nullptr;
    // Refused until comInitialize has run on this same thread, since the count is thread-local.
    if (!comInitializedOnThisThread())
        return kCO_E_NOTINITIALIZED;

    RegValue server;
    // Only a non-empty string default value counts as registered; any other type or a read failure
    // reports the class as not registered.
    if (regGetValue(Hive::ClassesRoot, classKey(clsid) + "\\InprocServer32", "", server) !=
            RegStatus::Ok ||
        server.type != RegValue::Type::String || server.text.empty())
        return kREGDB_E_CLASSNOTREG;

    // The library stays loaded for the life of the process, as objects and
    // factories of it may be alive anywhere.
    void* handle = loadServer(server.text);
    if (handle == nullptr)
        return kCO_E_DLLNOTFOUND;
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        dlclose(handle);
        return kCO_E_ERRORINDLL;
    }

    IClassFactory* factory = nullptr;
    // The factory is requested by the class-factory interface id, used once and released; the
    // caller's iid goes to CreateInstance.
    HRESULT hr = getClassObject(&clsid, &kIID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (failed(hr))
        return hr;
    if (factory == nullptr)
        return kE_UNEXPECTED;
    hr = factory->CreateInstance(outer, iid, out);
    factory->Release();
    if (failed(hr))
        *out = nullptr;
    return hr;
}

} // namespace qo::platform
