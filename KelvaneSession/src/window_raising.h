// Raising the component's new windows above the browser while a forwarded
// call runs.
#pragma once

namespace kelvane_session {

enum class RaisingScope { OwnWindows, AllWindows };

// Not built yet: these stubs start nothing. startWindowRaisingStub answers
// whether a watcher runs, so the caller stops only what was started.
bool startWindowRaisingStub(RaisingScope scope);
void stopWindowRaisingStub();

} // namespace kelvane_session
