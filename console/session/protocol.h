#pragma once

// What the helper and the converter say to each other over the two pipes of a run, apart
// from the pipes themselves: the pipe names, the tags, the message text and the stop command.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace protocol {

extern const char16_t kOperationOpen[];
extern const char16_t kOperationClose[];
extern const char16_t kErrorOpen[];
extern const char16_t kErrorClose[];
extern const char16_t kProgressOpen[];
extern const char16_t kProgressClose[];
extern const char16_t kStopCommand[];

// The most bytes that one status read takes, and so the largest message of the protocol:
// 2047 characters and their NUL.
constexpr uint32_t kStatusReadBytes = 4096;

// A message longer than the protocol allows is still read to its end and shown whole, up to
// this many bytes; a longer one is dropped whole. A converter that sends a whole table's worth
// of text in one message should not cost the helper more than this.
constexpr size_t kLargestMessageBytes = size_t{64} * 1024;

// The most bytes that a pipe's name takes after its prefix: the 38-character identifier and
// "_Command".
constexpr size_t kLongestPipeNameBytes = 38 + 8;

// "<prefix><id>_Command" and "<prefix><id>_Status"; the empty text for the empty identifier.
WString CommandPipePath(const WString& prefix, const WString& pipeId);
WString StatusPipePath(const WString& prefix, const WString& pipeId);

// The value between the first opening tag and the first closing tag, or the empty text. It runs
// three times for every status message, so it looks at the texts where they are instead of
// copying them.
WString ExtractTagValue(std::u16string_view message, std::u16string_view openTag,
                        std::u16string_view closeTag);

// A progress value as a number: leading white space, one optional sign, then decimal digits
// up to the first other character; 0 without digits. Digits beyond the range of an int give
// its nearest end.
int32_t ProgressNumber(const WString& value);

// The text of a status message from the bytes delivered for it: UTF-16LE up to the first NUL
// or the end of the bytes. An odd last byte is no character and is dropped.
WString MessageText(const uint8_t* bytes, size_t count);

// The stop command as it goes over the command pipe: "<STOP>" and its NUL, 14 bytes.
std::vector<uint8_t> StopCommandBytes();

// The converter's values in one status message, in the order the helper acts on them.
struct StatusReport {
  WString operation;
  WString error;
  bool hasProgress = false;
  int32_t progress = 0;
};
StatusReport ParseStatusMessage(const WString& message);

}  // namespace protocol
