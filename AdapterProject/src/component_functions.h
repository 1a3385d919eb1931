// The published functions: each one reads its parameters from the request by
// fixed keys, calls one member of the component and leaves one answer text.
#pragma once

#include <cstddef>
#include <span>

#include "adapter_map.h"
#include "component_call.h"
#include "kelvane/json_map.h"

namespace qo::adapter {

enum : int { COMPONENT_FUNCTION_COUNT = 119 };

// The functions in published order: row i has index i.
std::span<const ComponentFunction> componentFunctions();

// The wrapper ("ComponentAPI_" + name) of row `row`.
AdapterHandler componentHandler(std::size_t row);

// Registers every function in published order.
void registerComponentFunctions(KelvaneAdapterMap* map);

// Reads the parameters, calls the component and sets the result text.
void runComponentFunction(const ComponentFunction& function, const JsonMap* map);

} // namespace qo::adapter
