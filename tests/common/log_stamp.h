#pragma once

// The stamp that leads every line of a log file: "YYYY-MM-DD HH:MM:SS [<pid>] ".

#include <regex>
#include <string>

namespace log_stamp {

// The line without its stamp, and the process id it names; a line without a stamp comes back
// whole with an id of -1, which a case then sees as a line that lost its stamp.
struct Unstamped {
  std::string text;
  long processId = -1;
};

inline Unstamped Split(const std::string& line) {
  static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\] (.*))");
  std::smatch match;
  if (!std::regex_match(line, match, stamped)) return {line, -1};
  return {match[2].str(), std::stol(match[1].str())};
}

}  // namespace log_stamp
