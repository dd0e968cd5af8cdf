#include "log_file_path.h"

namespace {

const char16_t kSessionMark[] = u"{session}";
const char16_t kDateMark[] = u"{date}";

// A number with at least the digits given, zeros in front.
WString Digits(int number, size_t width) {
  WString digits = text::FromInt(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), u'0');
  return digits;
}

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }

// Windows opens the device instead of a file for these names, whatever extension follows them
// and with blanks before it.
bool IsDeviceName(const WString& name) {
  // A name without a dot is its own stem, as find then gives npos. "con .txt" is cut to "con " and
  // then "con", and matches as "CON".
  WString stem = name.substr(0, name.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.pop_back();
  for (char16_t& c : stem) c = UpperAscii(c);
  if (stem == u"CON" || stem == u"NUL" || stem == u"AUX" || stem == u"PRN") return true;
  return stem.size() == 4 && (stem.compare(0, 3, u"COM") == 0 || stem.compare(0, 3, u"LPT") == 0) &&
         stem[3] >= u'1' && stem[3] <= u'9';
}

// True when nothing but dots and blanks follows pos in the path: Windows drops those, so what
// stands before pos then ends the path's last part.
bool EndsPath(const WString& path, size_t pos) {
  return path.find_first_not_of(u". ", pos) == WString::npos;
}

}  // namespace

WString ExpandEnvironmentNames(const WString& text, const EnvironmentLookup& lookup) {
  WString out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find(u'%', pos);
    if (open == WString::npos) break;
    out.append(text, pos, open - pos);
    const size_t close = text.find(u'%', open + 1);
    if (close == WString::npos) {
      // An unpaired percent sign is left for the append after the loop, which copies it with the
      // rest.
      pos = open;
      break;
    }
    WString value;
    // With only B set, "%A%B%" keeps "%A" and then takes B's value. An empty name is never looked
    // up, so "%%" stays as it is.
    if (close > open + 1 && lookup(text.substr(open + 1, close - open - 1), value)) {
      out += value;
      pos = close + 1;
    } else {
      // Not a name that is set: its first percent sign stays, and the second may still open
      // a name that is.
      out += u'%';
      pos = open + 1;
    }
  }
  out.append(text, pos, WString::npos);
  return out;
}

WString SessionFileName(const WString& sessionName, bool endsPath) {
  WString name = sessionName;
  for (char16_t& c : name) {
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
        c == u'<' || c == u'>' || c == u'|') {
      c = u'_';
    }
  }
  // Windows drops the dots and blanks that end a file name: "Dots.", "Dots.." and "Dots" would
  // all open "Dots". Where the name ends the path they are written as "_" too; before an
  // extension they stay, since "Dots..log" is a name of its own. This comes before the device
  // check, so "NUL " becomes "NUL_", a file, and not "_NUL", which is the name "NUL" gets.
  if (endsPath) {
    for (size_t i = name.size(); i > 0 && (name[i - 1] == u'.' || name[i - 1] == u' '); --i) {
      name[i - 1] = u'_';
    }
  }
  if (IsDeviceName(name)) name.insert(0, 1, u'_');
  return name;
}

WString DateText(const platform::LocalTime& time) {
  return Digits(time.year, 4) + u"-" + Digits(time.month, 2) + u"-" + Digits(time.day, 2);
}

WString LogFilePath(const LogFileSetting& setting, const WString& sessionName,
                    const EnvironmentLookup& lookup, const platform::LocalTime& started) {
  if (setting.path.empty()) return WString();
  const WString path = setting.expand ? ExpandEnvironmentNames(setting.path, lookup) : setting.path;
  // One pass over the path, each placeholder replaced where it stands; what a replacement puts
  // in is never read again, so a session named "{session}" stays as it is.
  const WString sessionMark = kSessionMark;
  const WString dateMark = kDateMark;
  WString out;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path.compare(pos, sessionMark.size(), sessionMark) == 0) {
      const size_t after = pos + sessionMark.size();
      out += SessionFileName(sessionName, EndsPath(path, after));
      pos = after;
      continue;
    }
    if (path.compare(pos, dateMark.size(), dateMark) == 0) {
      out += DateText(started);
      pos += dateMark.size();
      continue;
    }
    out += path[pos++];
  }
  return out;
}
