// The platform layer sits below the common runtime and its log, so it hands
// its few log lines to whoever started the program: the service sets a sink
// that writes them into its own log; without one they are dropped.
#pragma once

namespace qo::platform {

enum class LogLevel { Normal, Warning, Error };

// Where the platform layer's log lines go: `prefix` and `text` as the common
// log's two-part lines. Thread-safe to call; set once at start.
using LogSink = void (*)(LogLevel level, const char* prefix, const char* text);

void setLogSink(LogSink sink); // nullptr (the default): lines are dropped
void platformLog(LogLevel level, const char* prefix, const char* text);

} // namespace qo::platform
