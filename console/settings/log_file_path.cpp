/*
 * Builds the log path in two passes over the setting's text: environment names first, if the
 * setting asks for it, then the session marks. A mark that comes in with a variable's value is
 * therefore replaced too.
 */
#include "log_file_path.h"

namespace {

const char16_t kSessionMark[] = u"{session}";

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

WString SessionFileName(const WString& sessionName) {
  WString name = sessionName;
  for (char16_t& c : name) {
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
        c == u'<' || c == u'>' || c == u'|') {
      c = u'_';
    }
  }
  // Checked after the replacement, on the name as it will be written: "NUL.log" becomes
  // "_NUL.log", while "NUL:" is "NUL_" by now and needs no prefix.
  if (IsDeviceName(name)) name.insert(0, 1, u'_');
  return name;
}

WString LogFilePath(const LogFileSetting& setting, const WString& sessionName,
                    const EnvironmentLookup& lookup) {
  if (setting.path.empty()) return WString();
  WString path = setting.expand ? ExpandEnvironmentNames(setting.path, lookup) : setting.path;
  const WString mark = kSessionMark;
  const WString fileName = SessionFileName(sessionName);
  // The search resumes behind the inserted name, because a session's name may itself contain
  // "{session}" and would otherwise be replaced without end.
  for (size_t at = path.find(mark); at != WString::npos;
       at = path.find(mark, at + fileName.size())) {
    path.replace(at, mark.size(), fileName);
  }
  return path;
}
