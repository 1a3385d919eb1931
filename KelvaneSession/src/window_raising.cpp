#include "window_raising.h"

namespace kelvane_session {

// The window watcher comes with the desktop work; until then a forwarded
// call runs with the component's windows where the desktop puts them.
bool startWindowRaisingStub(RaisingScope scope) {
    (void)scope;
    return false;
}

void stopWindowRaisingStub() {}

} // namespace kelvane_session
