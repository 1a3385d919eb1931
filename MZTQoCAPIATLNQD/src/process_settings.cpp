/*
 * Keeps the process-wide debug-message switch in one atomic, so any object or thread can set and
 * read it.
 */
#include "process_settings.h"

#include <atomic>

namespace mztqocapi {

namespace {

std::atomic<std::int32_t> gDebugMessages{0};

} // namespace

void setDebugMessages(std::int32_t show) {
    gDebugMessages = show;
}

std::int32_t debugMessages() {
    return gDebugMessages;
}

} // namespace mztqocapi
