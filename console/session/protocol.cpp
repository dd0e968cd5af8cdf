#include "protocol.h"

#include <climits>
#include <iterator>

namespace protocol {

const char16_t kOperationOpen[] = u"<OPERATION>";
const char16_t kOperationClose[] = u"</OPERATION>";
const char16_t kErrorOpen[] = u"<ERROR>";
const char16_t kErrorClose[] = u"</ERROR>";
const char16_t kProgressOpen[] = u"<PROGRESS>";
const char16_t kProgressClose[] = u"</PROGRESS>";
const char16_t kStopCommand[] = u"<STOP>";

// A name without its identifier would be a fixed one, which anyone could make first: there is
// none.
WString CommandPipePath(const WString& prefix, const WString& pipeId) {
  if (pipeId.empty()) return WString();
  return prefix + pipeId + u"_Command";
}

WString StatusPipePath(const WString& prefix, const WString& pipeId) {
  if (pipeId.empty()) return WString();
  return prefix + pipeId + u"_Status";
}

WString ExtractTagValue(std::u16string_view message, std::u16string_view openTag,
                        std::u16string_view closeTag) {
  // Both tags are looked for from the start of the message, so a closing tag that stands
  // before the opening one spoils the kind even if a good pair follows later.
  const size_t open = message.find(openTag);
  const size_t close = message.find(closeTag);
  if (open == std::u16string_view::npos || close == std::u16string_view::npos) return WString();
  const size_t start = open + openTag.size();
  if (close < start) return WString();
  return WString(message.substr(start, close - start));
}

int32_t ProgressNumber(const WString& value) {
  size_t i = 0;
  // The white space that the C library's conversion skips.
  while (i < value.size() && (value[i] == u' ' || (value[i] >= u'\t' && value[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) {
    negative = value[i] == u'-';
    ++i;
  }
  // Accumulate towards the sign's end of the range and stop there, so that a long run of
  // digits saturates instead of overflowing.
  int64_t magnitude = 0;
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - u'0');
    if (magnitude >= limit) {
      magnitude = limit;
    }
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

WString MessageText(const uint8_t* bytes, size_t count) {
  return text::UpToNul(text::FromUtf16Le(bytes, count));
}

std::vector<uint8_t> StopCommandBytes() {
  // The command goes out with its terminating NUL, as every text on the pipes does.
  return text::ToUtf16Le(WString(kStopCommand, std::size(kStopCommand)));
}

StatusReport ParseStatusMessage(const WString& message) {
  StatusReport report;
  report.operation = ExtractTagValue(message, kOperationOpen, kOperationClose);
  report.error = ExtractTagValue(message, kErrorOpen, kErrorClose);
  const WString progress = ExtractTagValue(message, kProgressOpen, kProgressClose);
  if (!progress.empty()) {
    report.hasProgress = true;
    report.progress = ProgressNumber(progress);
  }
  return report;
}

}  // namespace protocol
