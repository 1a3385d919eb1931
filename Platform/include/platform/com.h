// The little of COM that the component and the adapter need: GUIDs, HRESULT,
// a reference-counted IUnknown, the VARIANT kinds of the component interface,
// per-thread initialisation, registration into the file-backed registry and
// creation by class identifier. No IDispatch, type library or ActiveX hosting.
//
// A class is registered under the classes root:
//   CLSID\{clsid}                      default value: description
//   CLSID\{clsid}\InprocServer32       default value: absolute path of the .so
//   CLSID\{clsid}\ProgID               default value: program identifier
//   <ProgID>\CLSID                     default value: {clsid}
// An in-process server exports, with C linkage:
//   HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** out);
//   HRESULT DllRegisterServer(void);
//   HRESULT DllUnregisterServer(void);
//   HRESULT DllCanUnloadNow(void);
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/bstr.h"

namespace qo::platform {

using HRESULT = std::int32_t;

inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kS_FALSE = 1;
inline constexpr HRESULT kE_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT kE_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT kE_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT kE_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT kE_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT kE_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT kCLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT kCLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT kREGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT kCO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT kCO_E_DLLNOTFOUND = static_cast<HRESULT>(0x8004F001);
inline constexpr HRESULT kCO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);

inline constexpr bool succeeded(HRESULT hr) {
    return hr >= 0;
}
inline constexpr bool failed(HRESULT hr) {
    return hr < 0;
}

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];

    bool operator==(const Guid& other) const;
    bool operator!=(const Guid& other) const { return !(*this == other); }
};

// "{A46FFE88-D01F-415E-8720-AFF8740F4C24}" (upper-case hex, with braces).
std::string guidToString(const Guid& guid);
// Accepts the form above with or without braces, either case.
[[nodiscard]] bool guidFromString(const std::string& text, Guid& out);

inline constexpr Guid kIID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
public:
    virtual HRESULT QueryInterface(const Guid& iid, void** out) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) = 0;
    virtual HRESULT LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

// Holds one reference; releases it on destruction.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    void reset() {
        if (p_)
            p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: releases what is held and hands out the slot.
    void** put() {
        reset();
        return reinterpret_cast<void**>(&p_);
    }

private:
    T* p_ = nullptr;
};

// ---- VARIANT --------------------------------------------------------------

enum VariantType : std::uint16_t {
    kVT_EMPTY = 0,
    kVT_NULL = 1,
    kVT_I4 = 3,
    kVT_BSTR = 8,
    kVT_BOOL = 11,
    kVT_VARIANT = 12,
    kVT_INT = 22,
    kVT_ARRAY = 0x2000,
};

struct Variant;

// A one-dimensional array of VARIANT (VT_ARRAY | VT_VARIANT).
struct VariantArray {
    std::uint32_t count;
    Variant* items;
};

struct Variant {
    std::uint16_t vt;
    union {
        std::int32_t intVal;  // kVT_I4, kVT_INT
        std::int16_t boolVal; // kVT_BOOL: -1 true, 0 false
        Bstr bstrVal;         // kVT_BSTR
        VariantArray* array;  // kVT_ARRAY | kVT_VARIANT
    };
};

void variantInit(Variant* v);
// Frees what the variant owns (strings wiped) and makes it empty.
void variantClear(Variant* v);
// Deep copy; kE_OUTOFMEMORY on failure.
[[nodiscard]] HRESULT variantCopy(Variant* target, const Variant* source);
// A new array of `count` empty variants, or null.
VariantArray* variantArrayCreate(std::uint32_t count);

// ---- Apartment, registration, creation ------------------------------------

// Per-thread initialisation counters. comInitialize answers kS_OK the first
// time on a thread and kS_FALSE after that.
HRESULT comInitialize();
void comUninitialize();
bool comInitializedOnThisThread();

// Loads the server at `libraryPath` and runs its DllRegisterServer or
// DllUnregisterServer export.
[[nodiscard]] HRESULT comRegisterServer(const std::string& libraryPath);
[[nodiscard]] HRESULT comUnregisterServer(const std::string& libraryPath);

// The registered in-process server of a class: reads the classes root,
// dlopens the library (RTLD_NOW | RTLD_LOCAL; kept loaded), asks its
// DllGetClassObject for the factory and the factory for `iid`.
// kREGDB_E_CLASSNOTREG when the class is not registered, kCO_E_DLLNOTFOUND
// when the library does not load (or its registered path is not absolute),
// kCO_E_ERRORINDLL when it lacks the export, kCO_E_NOTINITIALIZED when
// comInitialize was not called on this thread.
[[nodiscard]] HRESULT comCreateInstance(const Guid& clsid, IUnknown* outer, const Guid& iid,
                                        void** out);

// Helpers for servers writing their registration.
[[nodiscard]] HRESULT comWriteClassRegistration(const Guid& clsid, const std::string& description,
                                                const std::string& libraryPath,
                                                const std::string& progId,
                                                const std::string& versionIndependentProgId,
                                                const std::string& threadingModel);
[[nodiscard]] HRESULT comRemoveClassRegistration(const Guid& clsid, const std::string& progId,
                                                 const std::string& versionIndependentProgId);

// A base for objects with a thread-safe reference count.
class RefCounted {
protected:
    std::uint32_t addRefImpl() { return ++refs_; }
    // Returns the new count; the caller deletes the object at 0.
    std::uint32_t releaseImpl() { return --refs_; }

private:
    std::atomic<std::uint32_t> refs_{1};
};

} // namespace qo::platform
