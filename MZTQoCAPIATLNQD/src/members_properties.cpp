// The properties that key generation, requests and certificate acceptance
// read.
#include "component_object.h"
#include "status_messages.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

HRESULT CMZTQoCAPINQD::get_HashAlgorithm(Bstr* pVal) {
    return guarded([&]() -> HRESULT {
        if (pVal == nullptr)
            return kE_POINTER;
        storedResult(state_.hashAlgorithm, pVal);
        return kS_OK;
    });
}

// The new value is passed to storeText as given, with no null check here, so how a null or empty
// Bstr is stored is decided by storeText.
HRESULT CMZTQoCAPINQD::put_HashAlgorithm(Bstr newVal) {
    return guarded([&]() -> HRESULT {
        storeText(newVal, state_.hashAlgorithm);
        return kS_OK;
    });
}

// The integer properties are not wrapped in guarded; they only check the out pointer and copy a
// plain field, so they return S_OK unless pVal is null.
HRESULT CMZTQoCAPINQD::get_providerType(std::int32_t* pVal) {
    if (pVal == nullptr)
        return kE_POINTER;
    *pVal = state_.providerType;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::put_providerType(std::int32_t newVal) {
    // Any value is accepted unchanged, including zero and negative numbers.
    state_.providerType = newVal;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::get_providerName(Bstr* pVal) {
    return guarded([&]() -> HRESULT {
        if (pVal == nullptr)
            return kE_POINTER;
        storedResult(state_.providerName, pVal);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::put_providerName(Bstr newVal) {
    return guarded([&]() -> HRESULT {
        storeText(newVal, state_.providerName);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::get_KeySpec(std::int32_t* pVal) {
    if (pVal == nullptr)
        return kE_POINTER;
    *pVal = state_.keySpec;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::put_KeySpec(std::int32_t newVal) {
    state_.keySpec = newVal;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::get_GenKeyFlags(std::int32_t* pVal) {
    if (pVal == nullptr)
        return kE_POINTER;
    *pVal = state_.genKeyFlags;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::put_GenKeyFlags(std::int32_t newVal) {
    state_.genKeyFlags = newVal;
    return kS_OK;
}

// Reports only the kAcceptDeleteRequestCert bit of acceptFlags as 1 or 0, ignoring every other bit
// that acceptFlags holds.
HRESULT CMZTQoCAPINQD::get_DeleteRequestCert(std::int32_t* pVal) {
    if (pVal == nullptr)
        return kE_POINTER;
    *pVal = (state_.acceptFlags & kAcceptDeleteRequestCert) != 0 ? 1 : 0;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::put_DeleteRequestCert(std::int32_t newVal) {
    // Any nonzero value sets the bit and only zero clears it, so 5 and -1 both read back as 1; the
    // other bits of acceptFlags are left as they were.
    if (newVal != 0)
        state_.acceptFlags |= kAcceptDeleteRequestCert;
    else
        state_.acceptFlags &= ~kAcceptDeleteRequestCert;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::get_WriteCertToCSP(std::int32_t* pVal) {
    if (pVal == nullptr)
        return kE_POINTER;
    *pVal = (state_.acceptFlags & kAcceptWriteCertToCsp) != 0 ? 1 : 0;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::put_WriteCertToCSP(std::int32_t newVal) {
    // This bit shares acceptFlags with kAcceptDeleteRequestCert, and each one is set and cleared
    // on its own, so both can be on at once.
    if (newVal != 0)
        state_.acceptFlags |= kAcceptWriteCertToCsp;
    else
        state_.acceptFlags &= ~kAcceptWriteCertToCsp;
    return kS_OK;
}

HRESULT CMZTQoCAPINQD::get_friendlyName(Bstr* pVal) {
    return guarded([&]() -> HRESULT {
        if (pVal == nullptr)
            return kE_POINTER;
        *pVal = nullptr;
        if (state_.friendlyName) {
            const int status = wideToResult(*state_.friendlyName, pVal);
            // A failed conversion is recorded only in lastError; the call still returns S_OK, and
            // pVal is left as wideToResult set it.
            if (status != kStatusOk)
                state_.lastError = status;
        }
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::put_friendlyName(Bstr newVal) {
    return guarded([&]() -> HRESULT {
        const std::u16string_view name = bstrView(newVal);
        // An empty name unsets the property instead of storing an empty string, so a later
        // get_friendlyName returns null.
        if (name.empty())
            state_.friendlyName.reset();
        else
            state_.friendlyName = std::u16string(name);
        return kS_OK;
    });
}

} // namespace mztqocapi
