// The frame parser that the stream reader and the reply decoder share: every frame the builders
// write parses back, a frame cut short asks for more input, and each kind of damage is told apart.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/frame.h"
#include "protocol/protocol_fixture.h"

namespace {

using kelvo::protocol::Frame;
using kelvo::protocol::FrameCheck;
using kelvo::protocol::parse_frame;
using kelvo::test::Bytes;
using kelvo::test::take;

class FrameParser : public kelvo::test::ProtocolTest {};

TEST_F(FrameParser, BuiltFramesParseBackAndCutFramesNeedMoreInput) {
  for (uint32_t variant : {28u, 31u, 163u}) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    setODMType(variant);
    const Bytes speed = take(setPrinterPrintSpeedData(3));
    const Bytes darkness = take(setPrinterPrintDarknessData("5,9"));
    Bytes both = speed;
    both.insert(both.end(), darkness.begin(), darkness.end());
    const auto format = kelvo::protocol::current_format();

    Frame frame;
    ASSERT_EQ(parse_frame(both, format, frame), FrameCheck::Ok);
    EXPECT_EQ(frame.size, speed.size());
    EXPECT_EQ(frame.variant, static_cast<uint8_t>(variant));
    EXPECT_EQ(frame.kind_flag, 0x11);
    EXPECT_EQ(frame.cmd, 5);
    EXPECT_EQ(frame.sub_cmd, 7);
    EXPECT_EQ(Bytes(frame.payload().begin(), frame.payload().end()), Bytes{3});

    ASSERT_EQ(parse_frame(std::span(both).subspan(speed.size()), format, frame), FrameCheck::Ok);
    EXPECT_EQ(frame.sub_cmd, 4);
    EXPECT_EQ(Bytes(frame.payload().begin(), frame.payload().end()), (Bytes{3, 5, 9}));

    // Every cut of the first frame asks for more; its length is known once the header is in.
    for (size_t n = 0; n < speed.size(); ++n) {
      ASSERT_EQ(parse_frame(std::span(speed).first(n), format, frame), FrameCheck::NeedMoreInput) << n;
      if (n >= kelvo::protocol::min_frame_bytes(kelvo::protocol::prefix_bytes(variant))) {
        EXPECT_EQ(frame.size, speed.size()) << n;
      }
    }
  }
}

// A plain variant-28 frame with its checksum set again after a change.
void reseal(Bytes &f) {
  const uint32_t length = kelvo::test::u16(f.data() + 4);
  kelvo::protocol::put_u32(f.data() + 6 + length, kelvo::test::zlib_crc(kelvo::test::test_secrets().crcSeed,
                                                                        f.data() + 6, length));
}

TEST_F(FrameParser, EachDamageIsToldApart) {
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    FrameCheck expected;
  };
  const Case cases[] = {
      {"prefix", [](Bytes &f) { f[1] = 0x1F; }, FrameCheck::NoPrefix},
      {"length below the inner header", [](Bytes &f) { f[4] = 4; }, FrameCheck::BadLength},
      {"variant", [](Bytes &f) { f[2] = 27; }, FrameCheck::WrongVariant},
      {"payload byte", [](Bytes &f) { f[f.size() - 6] ^= 1; }, FrameCheck::BadCrc},
      {"encryption byte", [](Bytes &f) { f[3] = 0x30; }, FrameCheck::BadEncryption},
      {"encrypted, not whole blocks", [](Bytes &f) { f[3] = 0x20; }, FrameCheck::BadBlocks},
      {"payload length", [](Bytes &f) { f[9] = 2; reseal(f); }, FrameCheck::BadPayloadLength},
  };
  const Bytes good = take(setPrinterPrintSpeedData(3));
  const auto format = kelvo::protocol::current_format();
  for (const Case &c : cases) {
    Bytes f = good;
    c.damage(f);
    Frame frame;
    EXPECT_EQ(parse_frame(f, format, frame), c.expected) << c.name;
  }
  // A format open to any variant takes the changed variant byte.
  Bytes f = good;
  f[2] = 27;
  auto any = format;
  any.variant = -1;
  Frame frame;
  EXPECT_EQ(parse_frame(f, any, frame), FrameCheck::Ok);
}

}  // namespace
