// Switches of the crypto layers that hold for the whole process, whichever
// object set them. (The key-usage switch lives with the crypto layers, which
// read it where they select: qocapi_state.h.)
#pragma once

#include <cstdint>

namespace mztqocapi {

// While non-zero, the crypto layers show their debug messages to the user.
void setDebugMessages(std::int32_t show);
std::int32_t debugMessages();

} // namespace mztqocapi
