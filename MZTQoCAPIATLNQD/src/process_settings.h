// Switches of the crypto layers that hold for the whole process, whichever
// object set them.
#pragma once

#include <cstdint>

namespace mztqocapi {

// Whether certificate selections honour their key-usage mask (on at load).
void setKeyUsageCheck(bool on);
bool keyUsageCheck();

// While non-zero, the crypto layers show their debug messages to the user.
void setDebugMessages(std::int32_t show);
std::int32_t debugMessages();

} // namespace mztqocapi
