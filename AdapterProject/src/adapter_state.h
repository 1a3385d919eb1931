// State of one loaded copy of the adapter: the result text handed back by the
// entry points and the component object. Every session loads its own copy,
// so this is per session; calls into one copy never overlap.
#pragma once

#include "component_call.h"

namespace qo::adapter {

// The component interface, or null before initialisation or after release.
Component* adapterComponent();

// Replaces the result text with `owned` (malloc'd, may be null); the
// previous text is wiped and freed.
void setResultText(char* owned);

// A component call that failed or threw: kResultAdapterCallFailed and the
// log lines that say where it was caught.
void reportComponentException(const char* functionName, int line, const char* sourceFile);

} // namespace qo::adapter
