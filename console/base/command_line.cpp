#include "base/command_line.h"

namespace command_line {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

WString QuoteArgument(const WString& argument) {
  WString out = u"\"";
  size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // 2n+1 backslashes and the quote give n backslashes and a literal quote.
      out.append(backslashes * 2 + 1, u'\\');
      out += u'"';
    } else {
      out.append(backslashes, u'\\');
      out += c;
    }
    backslashes = 0;
  }
  // Before the closing quote, 2n backslashes give n.
  out.append(backslashes * 2, u'\\');
  out += u'"';
  return out;
}

std::vector<WString> Split(const WString& commandLine) {
  std::vector<WString> args;
  size_t i = 0;
  const size_t n = commandLine.size();

  // The program name.
  WString program;
  if (i < n && commandLine[i] == u'"') {
    ++i;
    while (i < n && commandLine[i] != u'"') program += commandLine[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(commandLine[i])) program += commandLine[i++];
  }
  args.push_back(program);

  for (;;) {
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i >= n) break;
    WString arg;
    bool quoted = false;
    while (i < n) {
      const char16_t c = commandLine[i];
      if (!quoted && IsBlank(c)) break;
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && commandLine[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < n && commandLine[i] == u'"') {
          arg.append(count / 2, u'\\');
          if (count % 2 == 1) {
            arg += u'"';
            ++i;
          }
          // An even run leaves the quote to act as a quote, on the next turn.
        } else {
          arg.append(count, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && commandLine[i + 1] == u'"') {
          // Two quotes inside a quoted part stand for one literal quote.
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace command_line
