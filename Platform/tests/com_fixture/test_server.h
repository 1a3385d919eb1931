// The interface and identifiers of the tiny in-process server that the COM
// tests create by class identifier.
#pragma once

#include "platform/com.h"

namespace com_fixture {

inline constexpr qo::platform::Guid kCLSID_TestCounter = {
    0x5B0C1E2A, 0x61F4, 0x4B7D, {0x9E, 0x21, 0x0C, 0x3A, 0x44, 0x7F, 0x10, 0xD2}};
inline constexpr qo::platform::Guid kIID_ITestCounter = {
    0x5B0C1E2B, 0x61F4, 0x4B7D, {0x9E, 0x21, 0x0C, 0x3A, 0x44, 0x7F, 0x10, 0xD2}};
inline constexpr const char* kTestCounterProgId = "ComFixture.TestCounter.1";
inline constexpr const char* kTestCounterViProgId = "ComFixture.TestCounter";

class ITestCounter : public qo::platform::IUnknown {
public:
    virtual qo::platform::HRESULT Add(std::int32_t amount, std::int32_t* total) = 0;
    // Objects alive in the server (to see that the last Release frees).
    virtual qo::platform::HRESULT LiveObjects(std::int32_t* count) = 0;

protected:
    ~ITestCounter() = default;
};

} // namespace com_fixture
