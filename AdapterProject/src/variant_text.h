// Text form of a VARIANT result: certificate lists come back as arrays of
// strings that pages read as one text with ";" after each element.
#pragma once

#include "platform/com.h"

namespace qo::adapter {

// malloc'd UTF-8 text; "" for kinds that have no text form; null only when
// memory runs out.
char* variantToText(const qo::platform::Variant* value);

} // namespace qo::adapter
