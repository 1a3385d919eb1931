/*
 * Holds one process-wide log callback atomically; platformLog passes lines to it, null texts made
 * empty, and drops them while none is set.
 */
#include "platform/log_sink.h"

#include <atomic>

namespace qo::platform {

namespace {

std::atomic<LogSink> gSink{nullptr};

} // namespace

void setLogSink(LogSink sink) {
    gSink.store(sink);
}

void platformLog(LogLevel level, const char* prefix, const char* text) {
    LogSink sink = gSink.load();
    if (sink != nullptr)
        sink(level, prefix != nullptr ? prefix : "", text != nullptr ? text : "");
}

} // namespace qo::platform
