// Identification of the running system.
#pragma once

#include <string>

namespace qo::platform {

// Kernel release as uname reports it ("6.1.0-18-amd64"); empty on failure.
std::string kernelRelease();
// True on a 64-bit processor (x86-64, aarch64).
bool is64BitMachine();

} // namespace qo::platform
