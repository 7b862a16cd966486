// Diagnostic lines of the engine core. Each line goes to standard error with one write, so
// lines of concurrent threads never interleave; tests can redirect them.
#pragma once

#include <string_view>

namespace engine {

// Writes `line` followed by a line feed.
void log_line(std::string_view line);

using LogSink = void (*)(std::string_view line);
// Sends later lines to `sink` (nullptr: standard error again); returns the previous sink.
LogSink set_log_sink(LogSink sink);

}  // namespace engine
