#include "component_log.h"

namespace mztqocapi {

void startComponentLog() {
    // Without a settings file (the usual case) or with an unreadable one the
    // component logs nothing, which is what that code reports: nothing to do.
    (void)QoLogInit("MZTNQD", "QoLog.ini");
}

} // namespace mztqocapi
