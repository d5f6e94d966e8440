// Downloads as a printer receives them: start, data and end packets with their numbers, lengths
// and positions, the bytes put back together, the packet builder's progress, the refusals.
#include <random>
#include <string>

#include "kelvo/devmgmt.h"
#include "protocol/protocol_fixture.h"

namespace kelvo::test {
namespace {

class Download : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    pDownFileBuffLength = 512;
    freeSendPack(getDownFileEnd());
  }
  void TearDown() override { freeSendPack(getDownFileEnd()); }
};

Frame one_frame(KVSendPack pack) {
  const Bytes bytes = take(pack);
  auto frames = read_frames(bytes, getODMPrinterType());
  if (frames.size() != 1) {
    ADD_FAILURE() << "expected one frame: " << hex(bytes);
    return {};
  }
  return frames[0];
}

Bytes name_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes file_of(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &v : b) v = static_cast<uint8_t>(rng());
  return b;
}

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

Part file_part(const Frame &f) {
  EXPECT_EQ(f.cmd, 2);
  EXPECT_EQ(f.subCmd, 3);
  if (f.payload.size() < 8) return {0xFFFF, 0, 0, {}};
  const Part p{u16(f.payload.data()), u16(f.payload.data() + 2), u32(f.payload.data() + 4),
               Bytes(f.payload.begin() + 8, f.payload.end())};
  EXPECT_EQ(p.length, p.bytes.size());
  return p;
}

void expect_end(const Frame &f) {
  EXPECT_EQ(f.cmd, 2);
  EXPECT_EQ(f.subCmd, 2);
  EXPECT_TRUE(f.payload.empty());
}

TEST_F(Download, FirmwareOf1000BytesInPacketsOf512) {
  const Bytes file = file_of(1000, 1);
  const Frame start = one_frame(getStartDownFileData(1, "fw.bin", file.data(), 1000, 0x10000));
  EXPECT_EQ(start.cmd, 2);
  EXPECT_EQ(start.subCmd, 1);
  EXPECT_EQ(start.payload, cat({0x01, 0x02, 0x00, 0x01, 0x00,               // type 1
                                0x02, 0x04, 0x00, 0xE8, 0x03, 0x00, 0x00,   // 1000 bytes
                                0x03, 0x06, 0x00},                          // name of 6 bytes
                               name_bytes("fw.bin")))
      << hex(start.payload);
  EXPECT_EQ(fileAllLength, 1000u);
  EXPECT_EQ(fileCurrentLength, 0u);

  // Step by step: packet number, length, position, and the progress the packet builder kept.
  const struct {
    uint16_t number, length;
    uint32_t position, progress;
  } steps[] = {{1, 512, 0x10000, 0}, {2, 488, 0x10200, 512}};
  for (const auto &s : steps) {
    const Part p = file_part(one_frame(getDownFileNextPackData()));
    EXPECT_EQ(p.number, s.number);
    EXPECT_EQ(p.length, s.length);
    EXPECT_EQ(p.position, s.position);
    EXPECT_EQ(p.bytes, Bytes(file.begin() + (s.position - 0x10000), file.begin() + (s.position - 0x10000) + s.length));
    EXPECT_EQ(fileCurrentLength, s.progress);
    EXPECT_EQ(fileAllLength, 1000u);
  }
  expect_end(one_frame(getDownFileNextPackData()));
  expect_end(one_frame(getDownFileNextPackData()));  // and again once done
}

TEST_F(Download, StartPacketNames) {
  const Bytes file = file_of(10, 2);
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
  pDownFileBuffLength = 0;
  expect_end(one_frame(getDownFileNextPackData()));
  pDownFileBuffLength = 512;
  expect_end(one_frame(getDownFileNextPackData()));  // the copy is gone
}

TEST_F(Download, EndBuilderAbandonsTheDownload) {
  const Bytes file = file_of(2000, 5);
  ASSERT_FALSE(is_empty(getStartDownFileData(1, "a", file.data(), 2000, 0)));
  file_part(one_frame(getDownFileNextPackData()));
  expect_end(one_frame(getDownFileEnd()));
  expect_end(one_frame(getDownFileNextPackData()));
}

TEST_F(Download, ANewStartReplacesTheOldOne) {
  const Bytes first = file_of(2000, 6), second = file_of(100, 7);
  ASSERT_FALSE(is_empty(getStartDownFileData(1, "a", first.data(), 2000, 0)));
  file_part(one_frame(getDownFileNextPackData()));
  ASSERT_FALSE(is_empty(getStartDownFileData(2, "b", second.data(), 100, 40)));
  const Part p = file_part(one_frame(getDownFileNextPackData()));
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
      ASSERT_EQ(p.position - c.startIndex, rebuilt.size());
      ASSERT_LE(p.length, c.perPacket);
      if (rebuilt.size() + c.perPacket <= file.size()) {
        ASSERT_EQ(p.length, c.perPacket);
      }
      rebuilt.insert(rebuilt.end(), p.bytes.begin(), p.bytes.end());
      ASSERT_LE(rebuilt.size(), file.size());
    }
    EXPECT_EQ(rebuilt, file);
  }
}

}  // namespace
}  // namespace kelvo::test
