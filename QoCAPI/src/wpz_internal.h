// Shared by the sources of the second firm's flow.
#pragma once

#include <string>

#include "qocapi/wpz.h"

// The hook set through qoxCAPISetCertConfigDialog (may be null).
QoCertConfigDialogFn qoxCAPICertConfigDialogHook();

// Reads the folder's certsig.p12 (page-path policy) and checks that it opens
// with the record's password and belongs to "CN=<user ID>".
[[nodiscard]] int qoxCAPIWpzCheckFile(const std::string& userId, const QoWpzRecord& record);
