// Print-setting commands: payloads by text, the empty pack for unusable texts, strReplece.
#include <array>

#include "protocol/protocol_fixture.h"

namespace kelvo::test {
namespace {

// Checks one setting frame of group 5 and returns its payload.
Bytes setting_payload(KVSendPack pack, uint8_t subCmd) {
  // Frames are read as type 28, which SetUp selects; types 31 and 163 differ in seed or prefix and
  // would not parse here.
  const Bytes frame = take(pack);
  const auto frames = read_frames(frame, 28);
  // A count other than one yields a lone 0xEE, which no case expects, so the caller's comparison
  // fails without indexing an empty list.
  if (frames.size() != 1) return {0xEE};
  EXPECT_EQ(frames[0].kindFlag, 0x11);
  EXPECT_EQ(frames[0].cmd, 5);
  EXPECT_EQ(frames[0].subCmd, subCmd);
  return frames[0].payload;
}

struct TextCase {
  const char *text;
  Bytes payload;  // empty: no frame
};

class Darkness : public ProtocolTest, public testing::WithParamInterface<TextCase> {};
TEST_P(Darkness, CarriesCappedValues) {
  const KVSendPack pack = setPrinterPrintDarknessData(GetParam().text);
  if (GetParam().payload.empty()) {
    EXPECT_EQ(pack.data, nullptr);
    EXPECT_EQ(pack.length, 0u);
    return;
  }
  EXPECT_EQ(setting_payload(pack, 4), GetParam().payload) << GetParam().text;
}
// The expected bytes fit a value cut to its low 8 bits and then capped at 15: 256 gives 0, 300
// gives 44 and so 15, -1 gives 255 and so 15. The first byte is 3 for two non-empty fields and 0
// for one. The literal after the full-width comma is split because the hex escape would swallow
// the digit.
INSTANTIATE_TEST_SUITE_P(Texts, Darkness,
                         testing::Values(TextCase{"12\xEF\xBC\x8C" "8", {3, 12, 8}},  // full-width comma
                                         TextCase{"20", {0, 15, 0}}, TextCase{"-1", {0, 15, 0}},
                                         TextCase{"256", {0, 0, 0}}, TextCase{"300,2", {3, 15, 2}},
                                         TextCase{",,7", {0, 7, 0}}, TextCase{"5,x", {3, 5, 0}},
                                         TextCase{"99999999999999999999", {0, 15, 0}},  // clamped, not undefined
                                         TextCase{"", {}}, TextCase{",,", {}}));

class Feed : public ProtocolTest, public testing::WithParamInterface<TextCase> {};
TEST_P(Feed, CarriesModeAndDistance) {
  const KVSendPack pack = setPrinterPrintFeedData(GetParam().text);
  if (GetParam().payload.empty()) {
    EXPECT_EQ(pack.data, nullptr);
    return;
  }
  EXPECT_EQ(setting_payload(pack, 8), GetParam().payload) << GetParam().text;
}
// Distances travel low byte first: 300 is 0x012C and arrives as 2C 01. Wrapped to 16 bits, 65546
// would pass for a plausible 10.
INSTANTIATE_TEST_SUITE_P(Texts, Feed,
                         testing::Values(TextCase{"1,28", {1, 28, 0}}, TextCase{"2,300", {2, 0x2C, 0x01}},
                                         TextCase{"1\xEF\xBC\x8C" "14", {1, 14, 0}},
                                         TextCase{"257,10", {1, 10, 0}},  // the mode's low 8 bits
                                         TextCase{"1,65535", {1, 0xFF, 0xFF}},
                                         // a distance beyond 16 bits is refused, not wrapped
                                         TextCase{"1,65546", {}}, TextCase{"2,-1", {}},
                                         TextCase{"3,10", {}}, TextCase{"1", {}}, TextCase{"", {}}));

TEST_F(ProtocolTest, SpeedAndSilentModeSendTheByteUnchanged) {
  // Braces make Bytes{200} one byte of value 200; parentheses would make 200 zero bytes.
  EXPECT_EQ(setting_payload(setPrinterPrintSpeedData(200), 7), Bytes{200});
  EXPECT_EQ(setting_payload(setPrinterPrintSilentModelData(1), 35), Bytes{1});
}

TEST_F(ProtocolTest, ThresholdIsProcessWide) {
  EXPECT_EQ(imgThresholdValue, 142);
  // SetUp restores 142 before each test on this fixture, so the change does not leak into the next
  // one.
  EXPECT_EQ(setThreshold(222), 222);
  EXPECT_EQ(imgThresholdValue, 222);
}

TEST(StrReplece, ReplacesInPlaceAndNeverGrows) {
  struct Case {
    const char *text, *pattern, *replacement, *expected;
  };
  const Case cases[] = {
      {"1\xEF\xBC\x8C" "2\xEF\xBC\x8C" "3", "\xEF\xBC\x8C", ",", "1,2,3"},
      {"aaaa", "aa", "b", "bb"},
      {"abc", "x", "", "abc"},
      {"abcabc", "bc", "", "aa"},
      {"ab", "b", "longer", "ab"},  // would outgrow the text: left alone
      {"ab", "", "x", "ab"},        // empty pattern: left alone
  };
  for (const Case &c : cases) {
    // The function writes into its argument, so the literal is copied first. The 32 bytes have
    // room for "longer", which shows that the limit is the text's own length and not the buffer's.
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%s", c.text);
    strReplece(text.data(), c.pattern, c.replacement);
    EXPECT_STREQ(text.data(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kelvo::test
