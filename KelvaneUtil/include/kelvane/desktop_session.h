// The desktop session's events, as the platform's logind watcher reports
// them, handed to the message receivers (kelvaneSessionEvent). For the
// programs that follow the session; they link the desktop platform library.
#pragma once

#include "kelvane/kelvane_message.h"
#include "platform/session_watch.h"

inline void forwardSessionEvent(qo::platform::SessionEvent event) {
    using qo::platform::SessionEvent;
    switch (event) {
    case SessionEvent::Lock:
        kelvaneSessionEvent(KelvaneSessionEvent::Lock);
        break;
    case SessionEvent::Unlock:
        kelvaneSessionEvent(KelvaneSessionEvent::Unlock);
        break;
    case SessionEvent::Active:
        kelvaneSessionEvent(KelvaneSessionEvent::ConsoleConnect);
        break;
    case SessionEvent::Inactive:
        kelvaneSessionEvent(KelvaneSessionEvent::ConsoleDisconnect);
        break;
    }
}
