// Raising the windows that appear while a forwarded call runs. The crypto
// component's dialogs open from a background service, so without help they
// land behind the browser and the page seems to hang. Between start and stop
// every new top-level window of the chosen processes is made topmost once;
// windows that existed at start are left alone.
//
// X11 only: without a display the calls log that raising is unavailable and
// do nothing else. One raising runs at a time (requests are serialised).
#pragma once

#include <sys/types.h>

// Xlib's display record; the header stays free of Xlib's macros.
struct _XDisplay;

namespace qo::platform {

// Records the windows that exist now (on the calling thread), then starts the
// watcher thread that looks for new windows every 300 ms. Windows count when
// their process is `targetProcess` or one of its descendants (the dialog
// programs it started), or any process when `allProcesses` is set.
void startWindowRaising(pid_t targetProcess, bool allProcesses);

// Asks the watcher to stop, returns after it has ended and frees the window
// list (its capacity is kept for the next call).
void stopWindowRaising();

// The per-window step of each enumeration between start and stop: records
// `window` and, once the watcher runs, raises it if it is new. Returns false
// when the enumeration must stop (the window list could not grow).
[[nodiscard]] bool raiseNewWindow(_XDisplay* display, unsigned long window);

} // namespace qo::platform
