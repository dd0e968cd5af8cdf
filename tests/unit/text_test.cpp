// The byte forms that texts and numbers take on the pipes and in the registry.

#include <gtest/gtest.h>

#include <vector>

#include "base/registry_value.h"
#include "base/text.h"

namespace {

TEST(Utf16Le, BytesToTextAndBack) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    WString text;
  } cases[] = {
      {"nothing", {}, u""},
      {"ASCII, low byte first", {'O', 0, 'k', 0}, u"Ok"},
      {"a high byte of its own", {0xE4, 0x00, 0xAC, 0x20}, u"\u00E4\u20AC"},
      {"a surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, u"\U0001F600"},
      // Converter texts reach the screen whatever they hold; the conversion drops nothing.
      {"a lone surrogate stays", {0x00, 0xD8, 'x', 0}, WString{0xD800, u'x'}},
      {"a NUL is a unit like any other", {'a', 0, 0, 0, 'b', 0}, WString{u'a', 0, u'b'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::FromUtf16Le(c.bytes.data(), c.bytes.size()), c.text) << c.what;
    EXPECT_EQ(text::ToUtf16Le(c.text), c.bytes) << c.what;
  }
}

TEST(Utf16Le, AnOddLastByteIsLeftOut) {
  const std::vector<uint8_t> bytes = {'a', 0, 'b'};
  EXPECT_EQ(text::FromUtf16Le(bytes.data(), bytes.size()), u"a");
}

TEST(Utf16Le, UpToNul) {
  EXPECT_EQ(text::UpToNul(WString{u'a', u'b', 0, u'c'}), u"ab");
  EXPECT_EQ(text::UpToNul(u"abc"), u"abc");
  EXPECT_EQ(text::UpToNul(WString{0, u'c'}), u"");
}

TEST(Dword, LittleEndianBothWays) {
  EXPECT_EQ(registry::DwordBytes(0x12345678u), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(registry::DwordFromBytes({0x78, 0x56, 0x34, 0x12}), 0x12345678u);
  EXPECT_EQ(registry::DwordFromBytes({0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu);
  // Shorter data is padded with zeros; bytes past the fourth are not part of the number.
  EXPECT_EQ(registry::DwordFromBytes({0x01}), 1u);
  EXPECT_EQ(registry::DwordFromBytes({}), 0u);
  EXPECT_EQ(registry::DwordFromBytes({1, 0, 0, 0, 0xFF}), 1u);
}

}  // namespace
