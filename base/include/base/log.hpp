// The process's diagnostic lines ("[sync] …", "[forums] …", "rpc_app: …"):
// every library writes them through log_line, which hands each whole line
// to the sink in use. That is standard error, unless a test installed a
// sink of its own to read the lines back without redirecting file
// descriptor 2 (which every other thread of the process writes to too).
//
// Thread safety: log_line may be called from any thread at once; a line is
// handed over whole, never interleaved with another. set_log_sink is for
// tests: the sink it installs is called from any thread that logs, and the
// one it replaced may still be finishing a line on another thread.
#pragma once

#include <functional>
#include <string_view>

namespace base {

// Receives one line, without its newline.
using LogSink = std::function<void(std::string_view line)>;

// Writes `line` and a newline to the sink in use.
void log_line(std::string_view line);

// Makes `sink` the sink in use (none: standard error again) and answers
// the one it replaces.
LogSink set_log_sink(LogSink sink);

}  // namespace base
