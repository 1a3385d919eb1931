// The crypto layers report the system's one table of result codes. Their
// sources (and their tests) name the codes unqualified.
#pragma once

#include "kelvane/status_codes.h"

using enum kelvane::Status;
