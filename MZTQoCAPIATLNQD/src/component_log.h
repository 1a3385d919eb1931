// The component logs through QoLog directly, with its own section and
// settings file; lines carry the source file, the line and the function.
#pragma once

#include "kelvane/qolog.h"

namespace mztqocapi {

// Starts QoLog for the section "MZTNQD" with the settings file "QoLog.ini"
// (a later call after a successful start changes nothing).
void startComponentLog();

} // namespace mztqocapi

// Writes whatever it is given at the debug level: never hand it a member's
// PIN, password, key, IV, PKCS#12 or console code (the parameters that
// kelvane/secret_keys.h names), nor a whole request or decrypted data.
#define NQD_LOG(format, ...)                                                                       \
    QoLogPrint(QOLOG_DEBUG, nullptr, "%s %d %s " format, __FILE_NAME__, __LINE__,                  \
               __func__ __VA_OPT__(, ) __VA_ARGS__)
