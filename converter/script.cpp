#include "script.h"

#include <cstdio>

#include "utf.h"

namespace converter {

namespace {

// No single message is larger than this; a script that asks for more is most likely wrong.
constexpr uint64_t kLargestBig = 256ull * 1024 * 1024;
// A rate's lines stay within what one status message of the protocol holds, tags and all.
constexpr uint64_t kLongestLoadLine = 2000;
constexpr uint64_t kMostMessages = 1000000000ull;
// The largest signed 32-bit number, so Milliseconds can narrow an accepted value to uint32_t
// without loss.
constexpr uint64_t kLongestPause = 0x7FFFFFFFull;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Runs of blanks count as one separator and give no empty tokens, so a text of blanks alone gives
// an empty list.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Accepts decimal digits only, without sign or blanks, up to and including largest. On failure
// value may hold the part read so far, so callers must go by the result. The limit must be at
// least 9, or the subtraction in the loop would wrap.
bool ParseUnsigned(const std::string& token, uint64_t largest, uint64_t& value) {
  // Twenty digits are enough for the largest 64-bit number; a longer token is refused even if it
  // only has leading zeros.
  if (token.empty() || token.size() > 20) return false;
  value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so value can neither pass the limit nor wrap. With a limit
    // of 2000, "2001" arrives here with value 200 and digit 1; (2000 - 1) / 10 is 199, and 200 is
    // refused.
    if (value > (largest - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// An exit code as a signed or an unsigned 32-bit number: -1 and 4294967295 are the same code.
bool ParseExitCode(const std::string& token, int32_t& code) {
  const bool negative = !token.empty() && token[0] == '-';
  const std::string digits =
      (!token.empty() && (token[0] == '-' || token[0] == '+')) ? token.substr(1) : token;
  uint64_t magnitude = 0;
  // The negative range reaches one further than the positive signed one, to 2147483648. A sign
  // with nothing after it leaves digits empty and fails here.
  if (!ParseUnsigned(digits, negative ? 0x80000000ull : 0xFFFFFFFFull, magnitude)) return false;
  // Negated as unsigned, where wrapping is defined: "-1" gives 0xFFFFFFFF, and "-2147483648" gives
  // 0x80000000 without a signed overflow.
  const uint32_t bits = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                                 : static_cast<uint32_t>(magnitude);
  code = static_cast<int32_t>(bits);
  return true;
}

bool ParseRate(const std::string& token, double& value) {
  // Digits with an optional fraction; no exponent, no locale.
  double whole = 0;
  double scale = 1;
  bool digits = false;
  bool point = false;
  for (char c : token) {
    // A second point fails this test and the digit test below, and so ends in the refusal.
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (point) {
        // Each digit after the point weighs a tenth of the one before: "12.5" reaches 12, then
        // adds 5 * 0.1.
        scale /= 10;
        whole += (c - '0') * scale;
      } else {
        whole = whole * 10 + (c - '0');
      }
    } else {
      return false;
    }
  }
  value = whole;
  // The digits flag refuses an empty token and a lone point, while "5." and ".5" pass. Zero is
  // refused because a rate must be above it.
  return digits && value > 0 && value <= 1e9;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads exactly the given number of digits from start and ignores what follows, so "\x412" is the
// unit 0x41 and then a plain "2".
bool ParseHex(const std::string& text, size_t start, size_t digits, uint32_t& value) {
  if (start + digits > text.size()) return false;
  value = 0;
  for (size_t i = start; i < start + digits; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

// The text of a "send" line with its escapes worked out. Plain text is taken as UTF-8; an
// escape gives one UTF-16 unit exactly, so lone surrogates and NULs can be sent.
bool ParseEscapedText(const std::string& text, std::u16string& units, std::string& problem) {
  units.clear();
  std::string plain;
  // Plain bytes are gathered and converted together, because a character of several UTF-8 bytes
  // cannot be converted one byte at a time.
  auto flush = [&] {
    units += Utf8ToUtf16(plain);
    plain.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      plain += text[i];
      continue;
    }
    if (i + 1 >= text.size()) {
      problem = "a backslash ends the text; write \\\\ for a backslash";
      return false;
    }
    // The text before the escape must go out first, or the escape's unit would land ahead of it.
    flush();
    const char kind = text[++i];
    uint32_t value = 0;
    switch (kind) {
      case '\\': units += u'\\'; break;
      case 'n': units += u'\n'; break;
      case 'r': units += u'\r'; break;
      case 't': units += u'\t'; break;
      case 'x':
        if (!ParseHex(text, i + 1, 2, value)) {
          problem = "\\x takes exactly two hex digits";
          return false;
        }
        // The two digits name a UTF-16 unit and not a UTF-8 byte: "\xE9" gives the single unit
        // 0x00E9.
        units += static_cast<char16_t>(value);
        // The index stands on the letter; this moves it to the last hex digit, and the loop's own
        // step goes past that.
        i += 2;
        break;
      case 'u':
        if (!ParseHex(text, i + 1, 4, value)) {
          problem = "\\u takes exactly four hex digits";
          return false;
        }
        units += static_cast<char16_t>(value);
        i += 4;
        break;
      default: problem = std::string("unknown escape \\") + kind; return false;
    }
  }
  flush();
  return true;
}

// Blanks may stand anywhere, even inside a byte: "4 1 42" gives the bytes 0x41 and 0x42. An empty
// text is accepted and gives no bytes. The result is touched only once all the digits have passed.
bool ParseRawBytes(const std::string& text, std::vector<uint8_t>& bytes, std::string& problem) {
  std::string digits;
  for (char c : text) {
    if (IsBlank(c)) continue;
    if (HexDigit(c) < 0) {
      problem = std::string("'") + c + "' is not a hex digit";
      return false;
    }
    digits += c;
  }
  if (digits.size() % 2 != 0) {
    problem = "an odd number of hex digits; each byte takes two";
    return false;
  }
  bytes.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
  }
  return true;
}

// Widens char by char without decoding, which is right only below 0x80. Text from the script goes
// through Utf8ToUtf16 instead.
std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The value goes in as it stands: a "<" inside it is not escaped.
std::u16string Tagged(const char* tag, const std::u16string& value) {
  return u"<" + Ascii(tag) + u">" + value + u"</" + Ascii(tag) + u">";
}

class Parser {
 public:
  Parser(Script& script, std::vector<std::string>& problems)
      : m_script(script), m_problems(problems) {}

  void Line(size_t number, const std::string& line) {
    m_number = number;
    size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    if (start == line.size() || line[start] == '#') return;
    size_t end = start;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    const std::string keyword = line.substr(start, end - start);
    // The argument is everything after the one blank that ends the keyword, taken as it
    // stands: "progress  42" sends " 42".
    const std::string argument = end < line.size() ? line.substr(end + 1) : std::string();
    const std::vector<std::string> tokens = Tokens(argument);

    if (keyword == "status" || keyword == "command" || keyword == "on-stop") {
      if (m_sawAction) {
        Problem("'" + keyword + "' sets the run up and must come before the first action");
        return;
      }
      if (keyword == "status") Status(tokens);
      if (keyword == "command") Command(tokens);
      if (keyword == "on-stop") OnStop(tokens);
      return;
    }

    m_sawAction = true;
    Action action;
    if (keyword == "operation") {
      action.bytes = MessageBytes(Tagged("OPERATION", Utf8ToUtf16(argument)));
    } else if (keyword == "error") {
      action.bytes = MessageBytes(Tagged("ERROR", Utf8ToUtf16(argument)));
    } else if (keyword == "progress") {
      action.bytes = MessageBytes(Tagged("PROGRESS", Utf8ToUtf16(argument)));
    } else if (keyword == "send") {
      std::u16string units;
      std::string problem;
      if (!ParseEscapedText(argument, units, problem)) return Problem(problem);
      action.bytes = MessageBytes(units);
    } else if (keyword == "raw") {
      std::string problem;
      if (!ParseRawBytes(argument, action.bytes, problem)) return Problem(problem);
    } else if (keyword == "big") {
      if (!Big(tokens, action)) return;
    } else if (keyword == "flood") {
      action.kind = Action::Kind::Flood;
      if (tokens.size() != 1 || !ParseUnsigned(tokens[0], kMostMessages, action.count)) {
        return Problem("flood takes the number of messages");
      }
    } else if (keyword == "rate") {
      action.kind = Action::Kind::Rate;
      if ((tokens.size() != 2 && tokens.size() != 3) ||
          !ParseUnsigned(tokens[0], kMostMessages, action.count) ||
          !ParseRate(tokens[1], action.perSecond) ||
          (tokens.size() == 3 && !ParseUnsigned(tokens[2], kLongestLoadLine, action.lineWidth))) {
        return Problem(
            "rate takes the number of messages, the messages a second (above 0) and "
            "optionally the width of the lines (at most " +
            std::to_string(kLongestLoadLine) + " characters)");
      }
    } else if (keyword == "pause") {
      action.kind = Action::Kind::Pause;
      if (!Milliseconds(tokens, 0, action.milliseconds) || tokens.size() != 1) {
        return Problem("pause takes milliseconds");
      }
    } else if (keyword == "close-status") {
      action.kind = Action::Kind::CloseStatus;
      if (!tokens.empty()) return Problem("close-status takes nothing");
    } else if (keyword == "read-input") {
      action.kind = Action::Kind::ReadInput;
      if (!tokens.empty()) return Problem("read-input takes nothing");
    } else if (keyword == "record-env") {
      action.kind = Action::Kind::RecordEnv;
      if (tokens.size() != 1) return Problem("record-env takes a variable's name");
      action.bytes.assign(argument.begin(), argument.end());
    } else if (keyword == "say") {
      action.kind = Action::Kind::Say;
      action.bytes.assign(argument.begin(), argument.end());
    } else if (keyword == "delegate" || keyword == "delegate-brief") {
      action.kind = keyword == "delegate" ? Action::Kind::Delegate : Action::Kind::DelegateBrief;
      if (argument.empty()) return Problem(keyword + " takes a text");
      action.bytes.assign(argument.begin(), argument.end());
    } else if (keyword == "leave") {
      action.kind = Action::Kind::Leave;
      const size_t blank = argument.find(' ');
      if (tokens.size() < 2 || !Milliseconds(tokens, 0, action.milliseconds) ||
          blank == std::string::npos || blank + 1 >= argument.size()) {
        return Problem("leave takes milliseconds and a file");
      }
      const std::string file = argument.substr(blank + 1);
      action.bytes.assign(file.begin(), file.end());
    } else if (keyword == "crash") {
      action.kind = Action::Kind::Crash;
      if (!tokens.empty()) return Problem("crash takes nothing");
    } else if (keyword == "exit") {
      action.kind = Action::Kind::Exit;
      if (tokens.size() != 1 || !ParseExitCode(tokens[0], action.exitCode)) {
        return Problem("exit takes an exit code from -2147483648 to 4294967295");
      }
    } else {
      return Problem("unknown instruction '" + keyword + "'");
    }
    m_script.actions.push_back(std::move(action));
  }

 private:
  void Problem(const std::string& what) {
    m_problems.push_back("line " + std::to_string(m_number) + ": " + what);
  }

  // Checks the index itself, so callers may pass a list that is too short. The value is left alone
  // on failure.
  bool Milliseconds(const std::vector<std::string>& tokens, size_t index, uint32_t& value) {
    uint64_t parsed = 0;
    if (index >= tokens.size() || !ParseUnsigned(tokens[index], kLongestPause, parsed)) {
      return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
  }

  // The settings of one pipe combine: "command bytes" and "command late 500" together make a
  // byte-type pipe half a second late.
  void Status(const std::vector<std::string>& tokens) {
    StatusSetup& setup = m_script.status;
    const std::string what = tokens.empty() ? std::string() : tokens[0];
    if (what == "connect" && tokens.size() == 1) {
      setup.timing = Timing::AtStart;
    } else if (what == "late" && tokens.size() == 2 &&
               Milliseconds(tokens, 1, setup.lateMilliseconds)) {
      setup.timing = Timing::Late;
    } else if (what == "never" && tokens.size() == 1) {
      setup.timing = Timing::Never;
    } else if (what == "twice" && tokens.size() == 1) {
      // A flag beside the timing, so it combines with any of the three; of several timing lines
      // the last one wins.
      setup.twice = true;
    } else {
      Problem("status takes connect, late <ms>, never or twice");
    }
  }

  void Command(const std::vector<std::string>& tokens) {
    CommandSetup& setup = m_script.command;
    const std::string what = tokens.empty() ? std::string() : tokens[0];
    if (what == "create" && tokens.size() == 1) {
      setup.timing = Timing::AtStart;
    } else if (what == "late" && tokens.size() == 2 &&
               Milliseconds(tokens, 1, setup.lateMilliseconds)) {
      setup.timing = Timing::Late;
    } else if (what == "never" && tokens.size() == 1) {
      setup.timing = Timing::Never;
    } else if (what == "bytes" && tokens.size() == 1) {
      setup.byteType = true;
    } else if (what == "deaf" && tokens.size() == 1) {
      setup.deaf = true;
    } else {
      Problem("command takes create, late <ms>, never, bytes or deaf");
    }
  }

  void OnStop(const std::vector<std::string>& tokens) {
    StopSetup& setup = m_script.stop;
    const std::string what = tokens.empty() ? std::string() : tokens[0];
    if (what == "ignore" && tokens.size() == 1) {
      setup.ignore = true;
      return;
    }
    if (what == "exit" && (tokens.size() == 2 || tokens.size() == 3) &&
        ParseExitCode(tokens[1], setup.exitCode)) {
      setup.ignore = false;
      // Clears the pause of an earlier line: "on-stop exit 1 500" followed by "on-stop exit 2"
      // leaves no pause.
      setup.pauseMilliseconds = 0;
      if (tokens.size() == 2 || Milliseconds(tokens, 2, setup.pauseMilliseconds)) return;
    }
    Problem("on-stop takes exit <code> [<pause-ms>] or ignore");
  }

  bool Big(const std::vector<std::string>& tokens, Action& action) {
    action.kind = Action::Kind::Big;
    if (tokens.empty() || tokens.size() > 2 ||
        !ParseUnsigned(tokens[0], kLargestBig, action.count)) {
      Problem("big takes a size in bytes (at most " + std::to_string(kLargestBig) +
              ") and optionally a tag");
      return false;
    }
    if (tokens.size() == 2) action.tag = tokens[1];
    // The message is UTF-16 text and its NUL, so its size is even and has room for the tags.
    const uint64_t tagUnits = Utf8ToUtf16(action.tag).size();
    // Counted in units, then doubled to bytes. The two tags hold the name twice and five
    // characters of "<", ">", "</" and ">", and the NUL makes six: a two-letter tag needs 10
    // units, or 20 bytes. BigMessage counts the same way, so a change here must be made there too.
    const uint64_t least = 2 * (action.tag.empty() ? 1 : 2 * tagUnits + 6);
    if (action.count % 2 != 0 || action.count < least) {
      Problem("big needs an even size of at least " + std::to_string(least) + " bytes");
      return false;
    }
    return true;
  }

  Script& m_script;
  std::vector<std::string>& m_problems;
  size_t m_number = 0;
  bool m_sawAction = false;
};

}  // namespace

// Problems are appended to the list and the script comes back with whatever was accepted, so the
// caller has to look at the list before relying on the result.
Script ParseScript(const std::string& text, std::vector<std::string>& problems) {
  Script script;
  Parser parser(script, problems);
  size_t start = 0;
  // A byte order mark that an editor put at the start is no part of the first line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  // The bound includes the end of the text, so a final newline gives one more, empty line, which
  // the parser skips. After the last line start is one past the size and the loop ends.
  for (size_t number = 1; start <= text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    parser.Line(number, line);
    start = end + 1;
  }
  return script;
}

// Bytes outside the plain set become "%" and two hex digits: "a/b" gives "a%2Fb.tws". "%" is
// itself encoded, as "%25", so two different session names never give the same text.
std::string ScriptFileName(const std::string& sessionName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (char c : sessionName) {
    // As a plain char a byte from 0x80 up could be negative, and the shift below would then index
    // outside the table.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == ' ' || byte == '_' || byte == '.' ||
                       byte == '-';
    if (plain) {
      name += c;
    } else {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0x0F];
    }
  }
  return name + ".tws";
}

// Low byte first whatever the machine's own order, then a two-byte NUL: "A" gives 41 00 00 00. The
// size is twice the number of units plus 2.
std::vector<uint8_t> MessageBytes(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * text.size() + 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<uint8_t> LoadMessage(uint64_t index, uint64_t lineWidth) {
  if (lineWidth > 0) {
    std::string line = "Row block " + std::to_string(index) + " ";
    // Pads with "r" or cuts, so the line has exactly the width asked for: at width 5 only "Row b"
    // is left.
    line.resize(static_cast<size_t>(lineWidth), 'r');
    return MessageBytes(Tagged("OPERATION", Ascii(line)) +
                        Tagged("PROGRESS", Ascii(std::to_string(index % 101))));
  }
  // Even messages carry progress and odd ones a line of text. The remainder keeps progress within
  // 0 to 100: message 100 sends 100 and message 102 sends 1.
  if (index % 2 == 0) return MessageBytes(Tagged("PROGRESS", Ascii(std::to_string(index % 101))));
  return MessageBytes(Tagged("OPERATION", Ascii("Row block " + std::to_string(index))));
}

// Gives exactly count bytes when count is even and has room for the tags, as the parser's check
// for "big" ensures. For 64 bytes and the tag "AB", 32 units less 4, 5 and the NUL leave 22 of
// filler.
std::vector<uint8_t> BigMessage(uint64_t count, const std::string& tag) {
  const std::u16string open = tag.empty() ? std::u16string() : u"<" + Utf8ToUtf16(tag) + u">";
  const std::u16string close = tag.empty() ? std::u16string() : u"</" + Utf8ToUtf16(tag) + u">";
  const uint64_t units = count / 2;
  const uint64_t used = open.size() + close.size() + 1;
  // The comparison keeps the unsigned subtraction from wrapping into an enormous filler; a count
  // that is too small gives the bare tags instead.
  const uint64_t filler = units > used ? units - used : 0;
  std::u16string text = open;
  text.append(static_cast<size_t>(filler), u'x');
  text += close;
  return MessageBytes(text);
}

}  // namespace converter
