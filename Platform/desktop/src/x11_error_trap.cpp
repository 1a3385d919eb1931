#include "x11_error_trap.h"

#include <map>
#include <mutex>

#include "platform/no_destructor.h"

// Last: it defines min and max as macros. Needed for the wire error record.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace qo::platform::desktop {

namespace {

// The hooks get the display but no user data.
qo::platform::NoDestructor<std::mutex> gTrapsLockStorage;
qo::platform::NoDestructor<std::map<Display*, XErrorTrap*>> gTrapsStorage;

XErrorTrap* trapOf(Display* display) {
    auto found = gTrapsStorage->find(display);
    return found == gTrapsStorage->end() ? nullptr : found->second;
}

// Xlib asks the extension hooks of the display before the global handler;
// True swallows the error.
int onDisplayError(Display* display, xError* error, XExtCodes* /*codes*/, int* /*result*/) {
    std::lock_guard<std::mutex> guard(*gTrapsLockStorage);
    if (XErrorTrap* trap = trapOf(display)) {
        trap->record(error->errorCode);
        return True;
    }
    return False;
}

// Returning keeps the process alive; the connection is unusable from then on.
void onDisplayLost(Display* display, void* /*userData*/) {
    std::lock_guard<std::mutex> guard(*gTrapsLockStorage);
    if (XErrorTrap* trap = trapOf(display))
        trap->markLost();
}

} // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
    {
        std::lock_guard<std::mutex> guard(*gTrapsLockStorage);
        (*gTrapsStorage)[display] = this;
    }
    // The extension record belongs to the display and goes when it closes.
    if (XExtCodes* codes = XAddExtension(display))
        XESetError(display, codes->extension, onDisplayError);
    XSetIOErrorExitHandler(display, onDisplayLost, nullptr);
}

XErrorTrap::~XErrorTrap() {
    std::lock_guard<std::mutex> guard(*gTrapsLockStorage);
    gTrapsStorage->erase(display_);
}

void XErrorTrap::record(int code) {
    int none = 0;
    firstError_.compare_exchange_strong(none, code);
}

} // namespace qo::platform::desktop
