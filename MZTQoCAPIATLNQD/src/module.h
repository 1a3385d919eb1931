// The module (the component library itself): where it lives and what the
// exports need to know about it.
#pragma once

#include <string>

#include "platform/com.h"

namespace mztqocapi {

// Absolute path of the file this code was loaded from; empty when unknown
// (the module is then not initialised).
const std::string& modulePath();

// Writes the class, its program identifiers and application identifier
// under the current user's classes, with `libraryPath` as the server.
[[nodiscard]] qo::platform::HRESULT registerComponent(const std::string& libraryPath);
// Removes the class entries; the application identifier stays.
[[nodiscard]] qo::platform::HRESULT unregisterComponent();

} // namespace mztqocapi
