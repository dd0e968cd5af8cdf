// The pipe identifier: a fresh version-4 GUID in the braced text form that the system's
// StringFromGUID2 writes, made on each build from the system's random number generator.

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "base/guid_text.h"
#include "platform/guid.h"

#ifdef _WIN32
#include <objbase.h>
#include <windows.h>
#endif

namespace {

guid::Guid Made(uint32_t data1, uint16_t data2, uint16_t data3,
                std::initializer_list<uint8_t> data4) {
  guid::Guid made;
  made.data1 = data1;
  made.data2 = data2;
  made.data3 = data3;
  int i = 0;
  for (uint8_t byte : data4) made.data4[i++] = byte;
  return made;
}

const struct {
  const char* what;
  guid::Guid value;
  WString text;
} kTexts[] = {
    {"the numbers as numbers, the bytes in order",
     Made(0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}),
     u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
    {"leading zeros kept", Made(0xA, 0xB, 0xC, {0, 1, 2, 3, 4, 5, 6, 7}),
     u"{0000000A-000B-000C-0001-020304050607}"},
    {"nothing", Made(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}), u"{00000000-0000-0000-0000-000000000000}"},
    {"every bit", Made(0xFFFFFFFF, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}),
     u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
};

TEST(GuidText, NumbersThenBytesInUpperCase) {
  for (const auto& c : kTexts) {
    EXPECT_EQ(guid::ToText(c.value), c.text) << c.what;
    EXPECT_EQ(guid::ToText(c.value).size(), 38u) << c.what;
  }
}

TEST(GuidText, RandomBytesBecomeAVersion4Guid) {
  const struct {
    const char* what;
    uint8_t bytes[16];
    WString text;
  } cases[] = {
      // The numbers are little-endian, as a GUID lies in memory on Windows.
      {"bytes in order",
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
        0x0F},
       u"{03020100-0504-4706-8809-0A0B0C0D0E0F}"},
      {"no bit set: the version and variant are", {}, u"{00000000-0000-4000-8000-000000000000}"},
      {"every bit set: the version's and variant's others are cleared",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       u"{FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guid::ToText(guid::FromRandomBytes(c.bytes)), c.text) << c.what;
  }
}

bool IsUpperHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// The form checked character by character: braces, hyphens after 8, 4, 4 and 4 digits, upper-case
// digits elsewhere, the version 4 first in the third group, the variant 8, 9, A or B first in the
// fourth.
void ExpectIdentifierForm(const WString& id) {
  const std::string shown = text::ToUtf8(id);
  ASSERT_EQ(id.size(), 38u) << shown;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 0) {
      EXPECT_EQ(id[i], u'{') << shown;
    } else if (i == 37) {
      EXPECT_EQ(id[i], u'}') << shown;
    } else if (i == 9 || i == 14 || i == 19 || i == 24) {
      EXPECT_EQ(id[i], u'-') << shown << " at " << i;
    } else {
      EXPECT_TRUE(IsUpperHex(id[i])) << shown << " at " << i;
    }
  }
  EXPECT_EQ(id[15], u'4') << shown;
  EXPECT_NE(WString(u"89AB").find(id[20]), WString::npos) << shown;
}

TEST(PipeIdentifier, FreshVersion4GuidsInTheBracedForm) {
  std::set<WString> seen;
  for (int i = 0; i < 200; ++i) {
    WString id;
    platform::SystemError error;
    ASSERT_TRUE(platform::CreateGuidText(id, error)) << error.code;
    ExpectIdentifierForm(id);
    seen.insert(id);
  }
  // 122 random bits each: two alike would mean the bytes were not random at all.
  EXPECT_EQ(seen.size(), 200u);
}

#ifdef _WIN32
// The system's own writer of the form, on the same values.
TEST(GuidText, AsTheSystemWritesIt) {
  std::vector<guid::Guid> values;
  for (const auto& c : kTexts) values.push_back(c.value);
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0x9E * (i + 1));
  values.push_back(guid::FromRandomBytes(bytes));
  for (const guid::Guid& value : values) {
    GUID system;
    system.Data1 = value.data1;
    system.Data2 = value.data2;
    system.Data3 = value.data3;
    for (int i = 0; i < 8; ++i) system.Data4[i] = value.data4[i];
    wchar_t written[256] = {};
    ASSERT_NE(::StringFromGUID2(system, written, 256), 0);
    const std::wstring expected(written);
    EXPECT_EQ(guid::ToText(value), WString(expected.begin(), expected.end()));
  }
}

// The system's own GUIDs, by the call the helper no longer makes, have the form of the helper's.
TEST(PipeIdentifier, HasTheFormOfTheSystemsOwnGuids) {
  GUID system;
  ASSERT_EQ(::CoCreateGuid(&system), S_OK);
  wchar_t written[256] = {};
  ASSERT_EQ(::StringFromGUID2(system, written, 256), 39);
  const std::wstring text(written);
  ExpectIdentifierForm(WString(text.begin(), text.end()));
}
#endif

}  // namespace
