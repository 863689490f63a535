/*
 * Recognises and reports lists that hit damaged JSON.
 */
#include "frame/list_rows.hpp"

#include <cstdio>
#include <string>

namespace frame {

// Matches SQLite's message text; if that wording changed, query_list_rows would return the error
// without retrying.
bool is_unreadable_content(const sqlite::EngineError& error) {
  return error.message.find("malformed JSON") != std::string::npos;
}

void log_unreadable_rows_left_out(std::string_view method) {
  std::string line(method);
  line += ": rows whose content is not JSON left out\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace frame
