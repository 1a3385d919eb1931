// The class object of CMZTQoCAPINQD: one per process, created on first use.
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace mztqocapi {

class ClassFactory final : public qo::platform::IClassFactory {
public:
    qo::platform::HRESULT QueryInterface(const qo::platform::Guid& iid, void** out) override;
    // The factory lives as long as the module; counting its references
    // would only keep a number nobody needs.
    std::uint32_t AddRef() override { return 2; }
    std::uint32_t Release() override { return 1; }
    qo::platform::HRESULT CreateInstance(qo::platform::IUnknown* outer,
                                         const qo::platform::Guid& iid, void** out) override;
    qo::platform::HRESULT LockServer(bool lock) override;

    // LockServer(true) calls not yet undone.
    static std::int32_t serverLocks();
};

ClassFactory& classFactory();

} // namespace mztqocapi
