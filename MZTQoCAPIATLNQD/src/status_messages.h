// What the component says about a status of the system's one table of result
// codes: the condition for the logs and the message a user sees. The
// component's sources name the codes unqualified through this header.
#pragma once

#include "kelvane/status_codes.h"

namespace mztqocapi {

using enum kelvane::Status;

// The condition a status stands for (English, for logs); "unknown status"
// for a number outside the vocabulary.
const char* statusCondition(int status);

// The message the second firm's sign flow shows the user for a status, as
// UTF-8 (shown in code page 950). Empty after a cancel.
const char* statusUserMessage(int status);

} // namespace mztqocapi
