// The text form of an ICE description, read line by line. Outside input:
// it comes from the peer core in an offer or its answer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ice {

struct Description {
  std::string ufrag;
  std::string pwd;
  // Whole lines, each starting "a=candidate:".
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

// Lines end with CR LF or LF; unknown lines are skipped. False when the
// text has no ufrag or no pwd, a line holds a NUL, or it is longer than
// kMaxDescription bytes or has more than kMaxCandidates candidates.
constexpr size_t kMaxDescription = 4096;
constexpr size_t kMaxCandidates = 32;
bool parse_description(const char* text, size_t len, Description* out);

// Builds the text form; appends the end-of-candidates line when asked.
std::string format_description(const Description& d);

}  // namespace ice
