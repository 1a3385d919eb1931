#include "component_log.h"

namespace mztqocapi {

void startComponentLog() {
    QoLogInit("MZTNQD", "QoLog.ini");
}

} // namespace mztqocapi
