#pragma once

// The helper's own texts as every kind of test expects them: the unit tests, the tests of the
// shipped Windows programs, and the end-to-end tests. They are spelled out here, once, by hand;
// the program's copy is its string table in console/res/Tavrenwick_Cons.rc, and the tests that
// read the table (or the program's output) hold it against these.

#include <string>
#include <vector>

namespace expected {

// The string table's two templates; "%s" stands for the converter's base name.
inline constexpr char16_t kBannerTemplate[] = u"%s command line helper.\r\n";
inline constexpr char16_t kUsageTemplate[] =
    u"Invalid arguments.\r\n\r\nUsage: \r\n  %s_Cons.exe /Session:\"Session Name\"\r\n";

// The native build's usage, a text of its own outside the string table: the program is named as
// a Linux shell calls it, without ".exe".
inline constexpr char16_t kNativeUsageTemplate[] =
    u"Invalid arguments.\r\n\r\nUsage: \r\n  %s_Cons /Session:\"Session Name\"\r\n";

// Said where the converter would have started, when a stop came before it.
inline constexpr char kStopBeforeStartLine[] =
    "-- Stop requested before the converter started: it was not started.";

// The converter's base name, which fills both templates.
inline constexpr char kBaseName[] = "Tavrenwick";

// A template filled with the base name. The templates are ASCII, so each code unit is one byte
// of the UTF-8 text.
inline std::string Filled(const char16_t* pattern) {
  std::string out;
  for (const char16_t* p = pattern; *p != u'\0'; ++p) {
    if (p[0] == u'%' && p[1] == u's') {
      out += kBaseName;
      ++p;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

// A filled template as the lines that a screen or a log shows, each without its "\r\n".
inline std::vector<std::string> Lines(const char16_t* pattern) {
  const std::string text = Filled(pattern);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace expected
