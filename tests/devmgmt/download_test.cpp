// Downloads as a printer receives them: start, data and end packets with their numbers, lengths
// and positions, the bytes put back together, the packet builder's progress, the refusals.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "devmgmt/download_fixture.h"
#include "kelvo/devmgmt.h"
#include "protocol/protocol_fixture.h"

namespace kelvo::test {
namespace {

// The builders take no handle and keep the running download between calls, so a test that stops
// halfway would hand its remaining packets to the next one. Ending the downloads both before and
// after each test prevents that.
class Download : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    // Tests that set no size of their own count on this one, for example 1000 bytes going out as
    // 512 and 488. It is set again for each test because some of them change it to 0 or to very
    // large values.
    pDownFileBuffLength = 512;
    end_downloads();
  }
  void TearDown() override { end_downloads(); }
};

// The frame is read with the ODM type set at the time of the call, so a test must choose its type
// before it builds the pack. A wrong number of frames is recorded without stopping the test, and
// the caller goes on with a default Frame whose payload is empty.
Frame one_frame(KVSendPack pack) {
  const Bytes bytes = take(pack);
  auto frames = read_frames(bytes, getODMPrinterType());
  if (frames.size() != 1) {
    ADD_FAILURE() << "expected one frame: " << kelvo_test::hex_dump(bytes);
    return {};
  }
  return frames[0];
}

Bytes name_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run and platform. Different seeds give tests with two files contents that cannot be mistaken for
// each other.
Bytes file_of(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// Consumes the pack: it is freed whether empty or not, so the caller must not use it afterwards.
// That lets a test check that a start was accepted and drop its packet in one step.
bool is_empty(KVSendPack pack) {
  const bool empty = pack.data == nullptr && pack.length == 0;
  freeSendPack(pack);
  return empty;
}

// A data packet's fields.
struct Part {
  uint16_t number, length;
  uint32_t position;
  Bytes bytes;
};

// The fields of a data packet of the group: packet number, length, the position where the group
// has one (the file download), then the bytes.
Part data_part(const Frame &f, uint8_t cmd, uint8_t subCmd, bool hasPosition) {
  // These checks do not stop the test, so the fields are still read from a packet of the wrong
  // kind as long as it is long enough.
  EXPECT_EQ(f.cmd, cmd);
  EXPECT_EQ(f.subCmd, subCmd);
  // Number and length take 2 bytes each, and the position, where there is one, 4 more.
  const size_t header = hasPosition ? 8 : 4;
  // A payload too short for its header must not be read. The number 0xFFFF matches none of the
  // numbers the tests expect, so comparing it fails there.
  if (f.payload.size() < header) return {0xFFFF, 0, 0, {}};
  const Part p{u16(f.payload.data()), u16(f.payload.data() + 2), hasPosition ? u32(f.payload.data() + 4) : 0,
               Bytes(f.payload.begin() + static_cast<ptrdiff_t>(header), f.payload.end())};
  // The length field must agree with the bytes that really follow the header, so later checks can
  // use either one.
  EXPECT_EQ(p.length, p.bytes.size());
  return p;
}

void expect_end_of(const Frame &f, uint8_t cmd, uint8_t subCmd) {
  EXPECT_EQ(f.cmd, cmd);
  EXPECT_EQ(f.subCmd, subCmd);
  EXPECT_TRUE(f.payload.empty());
}

// In group 2 sub-command 1 starts a download, 3 carries data and 2 ends it.
Part file_part(const Frame &f) { return data_part(f, 2, 3, true); }
void expect_end(const Frame &f) { expect_end_of(f, 2, 2); }
// Group 8 follows the same scheme with 9 for the start, 11 for data and 10 for the end, but its
// data packets have no position.
Part custom_part(const Frame &f) { return data_part(f, 8, 11, false); }
void expect_custom_end(const Frame &f) { expect_end_of(f, 8, 10); }

TEST_F(Download, FirmwareOf1000BytesInPacketsOf512) {
  const Bytes file = file_of(1000, 1);
  const Frame start = one_frame(getStartDownFileData(1, "fw.bin", file.data(), 1000, 0x10000));
  EXPECT_EQ(start.cmd, 2);
  EXPECT_EQ(start.subCmd, 1);
  // Each item is a tag, a 16-bit length and the value, low byte first: 1000 is 0x03E8 and goes as
  // E8 03 00 00. The start index 0x10000 is not in this packet; it shows only in the positions of
  // the data packets.
  EXPECT_EQ(start.payload, cat({0x01, 0x02, 0x00, 0x01, 0x00,               // type 1
                                0x02, 0x04, 0x00, 0xE8, 0x03, 0x00, 0x00,   // 1000 bytes
                                0x03, 0x06, 0x00},                          // name of 6 bytes
                               name_bytes("fw.bin")))
      << kelvo_test::hex_dump(start.payload);
  EXPECT_EQ(fileAllLength, 1000u);
  EXPECT_EQ(fileCurrentLength, 0u);

  // Step by step: packet number, length, position, and the progress the packet builder kept.
  const struct {
    uint16_t number, length;
    // The progress is the number of bytes sent before the packet just built, so it lags one packet
    // behind: 0 after the first and 512 after the second, although all 1000 bytes are out by then.
    uint32_t position, progress;
  } steps[] = {{1, 512, 0x10000, 0}, {2, 488, 0x10200, 512}};
  for (const auto &s : steps) {
    const Part p = file_part(one_frame(getDownFileNextPackData()));
    EXPECT_EQ(p.number, s.number);
    EXPECT_EQ(p.length, s.length);
    EXPECT_EQ(p.position, s.position);
    // Taking the start index off the position gives the offset in the file: 0x10200 - 0x10000 is
    // 512, and 488 bytes from there reach the end at 1000.
    EXPECT_EQ(p.bytes, Bytes(file.begin() + (s.position - 0x10000), file.begin() + (s.position - 0x10000) + s.length));
    EXPECT_EQ(fileCurrentLength, s.progress);
    EXPECT_EQ(fileAllLength, 1000u);
  }
  expect_end(one_frame(getDownFileNextPackData()));
  expect_end(one_frame(getDownFileNextPackData()));  // and again once done
}

TEST_F(Download, StartPacketNames) {
  const Bytes file = file_of(10, 2);
  // Must outlive the table below, which keeps only a pointer to its characters. The name is cut to
  // 256 bytes.
  const std::string long_name(300, 'n');
  const struct {
    uint16_t type;
    const char *name;
    std::string sent;
  } cases[] = {
      {1, long_name.c_str(), std::string(256, 'n')},
      {2, "", "binName"},
      {3, nullptr, "binName"},
      {2, "a", "a"},
  };
  for (const auto &c : cases) {
    const Frame f = one_frame(getStartDownFileData(c.type, c.name, file.data(), 10, 0));
    // The name starts at byte 15: 5 bytes of type item, 7 of length item, and the name's own tag
    // and length. Its length field is therefore at 13 and the type's value at 3. A wrong size
    // stops the test here, before those offsets are read.
    ASSERT_EQ(f.payload.size(), 15 + c.sent.size());
    EXPECT_EQ(u16(f.payload.data() + 3), c.type);
    EXPECT_EQ(u16(f.payload.data() + 13), c.sent.size());
    EXPECT_EQ(Bytes(f.payload.begin() + 15, f.payload.end()), name_bytes(c.sent));
  }
}

TEST_F(Download, RefusedStartsLeaveTheRunningDownload) {
  const Bytes file = file_of(600, 3);
  ASSERT_FALSE(is_empty(getStartDownFileData(1, "a", file.data(), 600, 0)));
  EXPECT_TRUE(is_empty(getStartDownFileData(0, "x", file.data(), 600, 0)));
  EXPECT_TRUE(is_empty(getStartDownFileData(5, "x", file.data(), 600, 0)));
  EXPECT_TRUE(is_empty(getStartDownFileData(1, "x", nullptr, 600, 0)));
  EXPECT_TRUE(is_empty(getStartDownFileData(1, "x", file.data(), 0, 0)));
  // Had one of the refused calls dropped the running download, this would be an end packet instead
  // of the first 512 bytes.
  const Part p = file_part(one_frame(getDownFileNextPackData()));
  EXPECT_EQ(p.number, 1);
  EXPECT_EQ(p.bytes, Bytes(file.begin(), file.begin() + 512));
}

TEST_F(Download, NoPacketSizeNeverLoops) {
  const Bytes file = file_of(600, 4);
  pDownFileBuffLength = 0;  // no connection yet
  EXPECT_TRUE(is_empty(getStartDownFileData(1, "a", file.data(), 600, 0)));
  expect_end(one_frame(getDownFileNextPackData()));

  // The size drops to 0 during a download (a new connection): the next call ends it.
  pDownFileBuffLength = 512;
  ASSERT_FALSE(is_empty(getStartDownFileData(1, "a", file.data(), 600, 0)));
  file_part(one_frame(getDownFileNextPackData()));
  // The size is read at each call and not fixed at the start. With 88 of the 600 bytes left, a
  // size of 0 could never move the position forward, so the builder has to end the download.
  pDownFileBuffLength = 0;
  expect_end(one_frame(getDownFileNextPackData()));
  pDownFileBuffLength = 512;
  expect_end(one_frame(getDownFileNextPackData()));  // the copy is gone
}

TEST_F(Download, EndBuilderAbandonsTheDownload) {
  const Bytes file = file_of(2000, 5);
  ASSERT_FALSE(is_empty(getStartDownFileData(1, "a", file.data(), 2000, 0)));
  file_part(one_frame(getDownFileNextPackData()));
  // This builder does more than make a packet: it also drops the 1488 bytes still waiting, so the
  // next call has only an end to give.
  expect_end(one_frame(getDownFileEnd()));
  expect_end(one_frame(getDownFileNextPackData()));
}

TEST_F(Download, ANewStartReplacesTheOldOne) {
  const Bytes first = file_of(2000, 6), second = file_of(100, 7);
  ASSERT_FALSE(is_empty(getStartDownFileData(1, "a", first.data(), 2000, 0)));
  file_part(one_frame(getDownFileNextPackData()));
  ASSERT_FALSE(is_empty(getStartDownFileData(2, "b", second.data(), 100, 40)));
  const Part p = file_part(one_frame(getDownFileNextPackData()));
  // Number and position both start afresh: packet 1 at the new index 40, not packet 2 at 512.
  EXPECT_EQ(p.number, 1);
  EXPECT_EQ(p.position, 40u);
  EXPECT_EQ(p.bytes, second);
  EXPECT_EQ(fileAllLength, 100u);
  expect_end(one_frame(getDownFileNextPackData()));
}

// Whole downloads at many packet sizes, put back together from the positions as the printer does.
TEST_F(Download, PositionsRebuildTheFile) {
  const struct {
    uint32_t odm, packetSize, fileSize, startIndex;
    uint32_t perPacket;  // bytes each full packet carries
  } cases[] = {
      {28, 1792, 5000, 0, 1792},
      {163, 1792, 5000, 7, 1792},
      {28, 1, 5, 0xFFFFFFFE, 1},           // positions wrap like the 32-bit field
      {28, 4096, 4096, 0, 4096},           // exactly one packet
      {28, 0xFFFFFFFF, 200000, 0, 65522},  // capped: packet fields and frame length hold it exactly
      {163, 70000, 140000, 0, 65506},      // encrypted frames pad to whole blocks
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "odm " << c.odm << " packet size " << c.packetSize);
    setODMType(c.odm);
    pDownFileBuffLength = c.packetSize;
    const Bytes file = file_of(c.fileSize, c.fileSize);
    ASSERT_FALSE(is_empty(getStartDownFileData(3, "f", file.data(), c.fileSize, c.startIndex)));
    Bytes rebuilt;
    for (uint16_t expected = 1;; ++expected) {
      const Frame f = one_frame(getDownFileNextPackData());
      if (f.subCmd == 2) break;
      const Part p = file_part(f);
      ASSERT_EQ(p.number, expected);
      // The unsigned subtraction undoes the wrap. From 0xFFFFFFFE the third one-byte packet is at
      // position 0, and 0 - 0xFFFFFFFE gives 2, the bytes rebuilt so far.
      ASSERT_EQ(p.position - c.startIndex, rebuilt.size());
      ASSERT_LE(p.length, c.perPacket);
      // Only the last packet may be short. For 5000 bytes at 1792 the first two must be full,
      // while after 3584 bytes a full one no longer fits and the remaining 1416 are checked by the
      // upper limit alone.
      if (rebuilt.size() + c.perPacket <= file.size()) {
        ASSERT_EQ(p.length, c.perPacket);
      }
      rebuilt.insert(rebuilt.end(), p.bytes.begin(), p.bytes.end());
      ASSERT_LE(rebuilt.size(), file.size());
    }
    EXPECT_EQ(rebuilt, file);
  }
}

// A, R, G, B pixels, each black or white by a pattern, and the dots the printer must get for them.
struct Picture {
  Bytes pixels, dots;
};

// Dots run on from row to row without padding, so width times height must be a multiple of 8;
// otherwise the last dots would fall outside the buffer.
Picture picture(uint32_t width, uint32_t height) {
  Picture p{Bytes(static_cast<size_t>(width) * height * 4), Bytes(static_cast<size_t>(width) * height / 8)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // The pattern repeats every 5 pixels and shifts with each row, so it does not line up with
      // bytes and a misplaced bit or row shows. Row 0 begins black, white, white, black, white,
      // black, white, white, which makes the byte 0x94.
      const bool black = (x * 7 + y * 3) % 5 < 2;
      uint8_t *px = p.pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
      px[0] = 255;
      px[1] = px[2] = px[3] = black ? 0 : 255;
      const size_t bit = static_cast<size_t>(y) * width + x;
      // The leftmost pixel is the highest bit: pixel 0 sets 0x80 and pixel 7 sets 0x01. Black is a
      // set bit.
      if (black) p.dots[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  return p;
}

// The data of a whole file download after its start, checked packet by packet.
Bytes file_data_until_end() {
  // Positions are compared with the bytes collected so far, so this works only for a download
  // started at index 0.
  Bytes rebuilt;
  for (uint16_t number = 1;; ++number) {
    const Frame f = one_frame(getDownFileNextPackData());
    // Anything but a data packet leaves the loop, and the check inside then reports it unless it
    // is a proper end packet.
    if (f.subCmd != 3) {
      expect_end(f);
      return rebuilt;
    }
    const Part p = file_part(f);
    EXPECT_EQ(p.number, number);
    EXPECT_EQ(p.position, rebuilt.size());
    rebuilt.insert(rebuilt.end(), p.bytes.begin(), p.bytes.end());
    // The checks above do not stop the loop, so this limit does if the end packet never comes.
    if (number > 10000) return rebuilt;
  }
}

TEST_F(Download, ImageFileGoesAsPrinterDots) {
  pDownFileBuffLength = 1792;
  // The start call has no width parameter; for type 4 the row length comes from this text. A row
  // of 384 pixels is 1536 bytes of input and 48 bytes of dots.
  std::strcpy(widthMaxDotStr, "384");
  const Picture pic = picture(384, 100);
  // A partial last row is not part of the image: the length is that of the 100 whole rows.
  for (const uint32_t extra : {0u, 100u}) {
    Bytes pixels = pic.pixels;
    pixels.resize(pixels.size() + extra, 0);
    const Frame start = one_frame(getStartDownFileData(4, "", pixels.data(), static_cast<uint32_t>(pixels.size()), 0));
    EXPECT_EQ(start.payload, cat(cat({0x01, 0x02, 0x00, 0x04, 0x00,              // type 4
                                      0x02, 0x04, 0x00, 0xC0, 0x12, 0x00, 0x00,  // 4800 bytes
                                      0x03, 0x0A, 0x00},
                                     name_bytes("imageModel")),
                                 {0x04, 0x02, 0x00, 0x80, 0x01,     // width 384
                                  0x05, 0x02, 0x00, 0x64, 0x00}))  // height 100
        << kelvo_test::hex_dump(start.payload);
    // The progress counts dots, not pixels: 153600 bytes of pixels become 4800 to send.
    EXPECT_EQ(fileAllLength, 4800u);
    EXPECT_EQ(file_data_until_end(), pic.dots);
  }
}

TEST_F(Download, ImageFileNeedsAWidthAndWholeRows) {
  const Picture pic = picture(96, 2);
  // Two rows of 96 pixels at 4 bytes each are 768 bytes, so a single row needs 384 and the last
  // case is one byte short. The width 65632 is 65536 + 96.
  const auto size = static_cast<uint32_t>(pic.pixels.size());
  const struct {
    uint32_t odm;
    const char *width;
    uint32_t size;
    bool sent;
  } cases[] = {
      {0, "", size, false},         // no width known
      {30, "", size, true},         // the variant's default, 96
      {0, "65632", size, true},     // the low 16 bits: 96
      {30, "", 96 * 4 - 1, false},  // less than a row
  };
  for (const auto &c : cases) {
    setODMType(c.odm);
    std::strcpy(widthMaxDotStr, c.width);
    const KVSendPack pack = getStartDownFileData(4, "i", pic.pixels.data(), c.size, 0);
    EXPECT_EQ(pack.data != nullptr, c.sent) << c.odm << " " << c.width;
    freeSendPack(pack);
  }
  // More rows than the start packet's height field holds.
  std::strcpy(widthMaxDotStr, "8");
  // These are 65536 rows of 8 pixels, one more than 16 bits can hold. ODM type 30 is still set
  // from the last case, but the width text goes before its default: at 96 dots the same bytes
  // would be only 5461 whole rows.
  const Bytes tall(8 * 4 * 65536, 255);
  EXPECT_TRUE(is_empty(getStartDownFileData(4, "i", tall.data(), static_cast<uint32_t>(tall.size()), 0)));
}

TEST_F(Download, CustomPrintStartsWithPacketZero) {
  const Picture pic = picture(16, 8);
  const Frame start = one_frame(QD_getStartDownCustomPrintData(1, 2, pic.pixels.data(), 16, 8));
  EXPECT_EQ(start.cmd, 8);
  EXPECT_EQ(start.subCmd, 9);
  EXPECT_EQ(start.payload, (Bytes{0x01, 0x01, 0x00, 0x01,          // button 1
                                  0x02, 0x01, 0x00, 0x02,          // click type 2
                                  0x03, 0x02, 0x00, 0x10, 0x00,    // width 16
                                  0x04, 0x02, 0x00, 0x08, 0x00}))  // height 8
      << kelvo_test::hex_dump(start.payload);
  const Part p = custom_part(one_frame(QD_getDownCustomPrintNextPackData()));
  // Custom print numbers its packets from 0, where the file download starts at 1.
  EXPECT_EQ(p.number, 0);
  EXPECT_EQ(p.bytes, pic.dots);
  ASSERT_EQ(p.bytes.size(), 16u);
  expect_custom_end(one_frame(QD_getDownCustomPrintNextPackData()));
  expect_custom_end(one_frame(QD_getDownCustomPrintNextPackData()));
}

TEST_F(Download, CustomPrintInManyPackets) {
  for (const uint32_t odm : {28u, 163u}) {
    setODMType(odm);
    const struct {
      // Without the position field a packet holds 4 bytes more than in the file download: 65526
      // against 65522, and 65510 against 65506 when encrypted. The 131840 bytes of dots then need
      // three packets, the last with 788 or 820 bytes.
      uint32_t packetSize, width, height, perPacket;
    } cases[] = {{256, 200, 30, 256}, {0xFFFFFFFF, 1024, 1030, odm == 163 ? 65510u : 65526u}};
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "odm " << odm << " packet size " << c.packetSize);
      pDownFileBuffLength = c.packetSize;
      const Picture pic = picture(c.width, c.height);
      ASSERT_FALSE(is_empty(QD_getStartDownCustomPrintData(3, 1, pic.pixels.data(), c.width, c.height)));
      Bytes rebuilt;
      for (uint16_t number = 0;; ++number) {
        const Frame f = one_frame(QD_getDownCustomPrintNextPackData());
        if (f.subCmd == 10) break;
        const Part p = custom_part(f);
        ASSERT_EQ(p.number, number);
        // Checks every length exactly, the last one too: 200 by 30 dots are 750 bytes, sent as
        // 256, 256 and 238.
        ASSERT_EQ(p.length, std::min<size_t>(c.perPacket, pic.dots.size() - rebuilt.size()));
        rebuilt.insert(rebuilt.end(), p.bytes.begin(), p.bytes.end());
      }
      EXPECT_EQ(rebuilt, pic.dots);
    }
  }
}

TEST_F(Download, CustomPrintRefusals) {
  const Picture pic = picture(16, 8);
  EXPECT_TRUE(is_empty(QD_getStartDownCustomPrintData(1, 2, nullptr, 16, 8)));
  EXPECT_TRUE(is_empty(QD_getStartDownCustomPrintData(1, 2, pic.pixels.data(), 0, 8)));
  EXPECT_TRUE(is_empty(QD_getStartDownCustomPrintData(1, 2, pic.pixels.data(), 16, 0)));
  // Sizes the start packet's 16-bit fields cannot describe.
  const Bytes wide(static_cast<size_t>(65536) * 4, 255);
  // The buffer holds all 65536 pixels for either shape, so the refusal is due to the size and not
  // to missing data.
  EXPECT_TRUE(is_empty(QD_getStartDownCustomPrintData(1, 2, wide.data(), 65536, 1)));
  EXPECT_TRUE(is_empty(QD_getStartDownCustomPrintData(1, 2, wide.data(), 1, 65536)));
  pDownFileBuffLength = 0;
  EXPECT_TRUE(is_empty(QD_getStartDownCustomPrintData(1, 2, pic.pixels.data(), 16, 8)));
  expect_custom_end(one_frame(QD_getDownCustomPrintNextPackData()));
}

// Both downloads at once: neither moves the other's numbers, positions or bytes, and the packet
// builder's progress follows the file download only.
TEST_F(Download, FileAndCustomPrintKeepSeparateState) {
  // Small enough to split both: the file into 4, 4 and 2 bytes, the dots into 4 and 4.
  pDownFileBuffLength = 4;
  const Bytes file = file_of(10, 8);
  const Picture pic = picture(16, 4);  // 8 bytes of dots
  ASSERT_FALSE(is_empty(getStartDownFileData(1, "a", file.data(), 10, 100)));
  ASSERT_FALSE(is_empty(QD_getStartDownCustomPrintData(1, 1, pic.pixels.data(), 16, 4)));
  const Part f1 = file_part(one_frame(getDownFileNextPackData()));
  const Part c0 = custom_part(one_frame(QD_getDownCustomPrintNextPackData()));
  const Part c1 = custom_part(one_frame(QD_getDownCustomPrintNextPackData()));
  // The custom print ends while the file download still has 6 bytes to go, and the file's next
  // packet must come as if nothing had happened.
  expect_custom_end(one_frame(QD_getDownCustomPrintNextPackData()));
  const Part f2 = file_part(one_frame(getDownFileNextPackData()));
  EXPECT_EQ(fileAllLength, 10u);
  // Two file packets are out, and the progress shows the 4 bytes sent before the second.
  EXPECT_EQ(fileCurrentLength, 4u);
  const Part f3 = file_part(one_frame(getDownFileNextPackData()));
  expect_end(one_frame(getDownFileNextPackData()));

  EXPECT_EQ((std::vector<uint16_t>{f1.number, f2.number, f3.number}), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ((std::vector<uint32_t>{f1.position, f2.position, f3.position}), (std::vector<uint32_t>{100, 104, 108}));
  EXPECT_EQ(cat(cat(f1.bytes, f2.bytes), f3.bytes), file);
  EXPECT_EQ(c0.number, 0);
  EXPECT_EQ(c1.number, 1);
  EXPECT_EQ(cat(c0.bytes, c1.bytes), pic.dots);
}

}  // namespace
}  // namespace kelvo::test
