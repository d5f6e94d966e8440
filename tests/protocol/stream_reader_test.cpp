// The frame stream read back as a printer would: whole page jobs decode to their dots, damaged
// streams are reported where they break.
#include <random>

#include "protocol/protocol_fixture.h"
#include "protocol/stream_reader.h"
#include "support/filter_runner.h"

namespace kelvo::test {
namespace {

using kelvo::protocol::read_protocol_stream;

Bytes dot_page(uint32_t rowBytes, uint32_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes dots(static_cast<size_t>(rowBytes) * rows, 0);
  for (size_t i = 0; i < dots.size(); ++i)
    if ((i / rowBytes) % 5 != 0) dots[i] = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0);
  return dots;
}

// Settings, the page's image frames and a feed, as the print job sends a page.
Bytes job(const Bytes &dots, uint32_t width, uint32_t height) {
  Bytes s = take(setPrinterPrintSpeedData(3));
  const Bytes dark = take(setPrinterPrintDarknessData("9,8"));
  s.insert(s.end(), dark.begin(), dark.end());
  uint32_t size = 0;
  const bool plain = getODMPrinterType() == 163;
  auto send = [&](uint32_t *sz) {
    return plain ? getAllImageData(dots.data(), width, height, 0, 0, 1, 0, 0, sz)
                 : getAllCompressImagePart(dots.data(), width, height, 0, 0, 1, sz);
  };
  send(&size);
  const Bytes image = take(send(&size));
  s.insert(s.end(), image.begin(), image.end());
  const Bytes feed = take(setPrinterPrintFeedData("1,28"));
  s.insert(s.end(), feed.begin(), feed.end());
  return s;
}

class StreamReader : public ProtocolTest {};

TEST_F(StreamReader, JobsDecodeToTheirDots) {
  for (uint32_t odm : {28u, 31u, 163u}) {
    setODMType(odm);
    const uint32_t width = odm == 163 ? 96 : 1664, height = 60;
    const Bytes dots = dot_page(width / 8, height, odm);
    const auto report = read_protocol_stream(job(dots, width, height));
    EXPECT_TRUE(report.ok()) << odm;
    EXPECT_EQ(report.odmType, odm);
    ASSERT_EQ(report.pages.size(), 1u) << odm;
    EXPECT_EQ(report.pages[0].dots, dots) << odm;
    ASSERT_GE(report.commands.size(), 4u);
    EXPECT_EQ(report.commands.front().name, "SPEED");
    EXPECT_EQ(report.commands[1].name, "DARKNESS");
    EXPECT_EQ(report.commands.back().name, "FEED");
    EXPECT_EQ(report.commands[2].name, "IMAGE");
  }
}

TEST_F(StreamReader, SegmentsOfOnePageMakeOnePage) {
  Bytes dots(208 * 40);
  for (size_t i = 0; i < dots.size(); ++i) dots[i] = static_cast<uint8_t>(i % 256);
  const auto report = read_protocol_stream(job(dots, 1664, 40));
  EXPECT_TRUE(report.ok());
  ASSERT_EQ(report.pages.size(), 1u);
  EXPECT_EQ(report.pages[0].dots, dots);
  size_t images = 0;
  uint64_t rows = 0;
  for (const auto &c : report.commands)
    if (c.name == "IMAGE") {
      EXPECT_EQ(c.firstRow, rows);
      rows += c.rows;
      ++images;
    }
  EXPECT_GT(images, 1u);
  EXPECT_EQ(rows, 40u);
}

TEST_F(StreamReader, DamageIsReportedWhereItIs) {
  const Bytes dots = dot_page(48, 20, 4);
  const Bytes good = job(dots, 384, 20);
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  auto report = read_protocol_stream(flipped);
  EXPECT_FALSE(report.ok());
  bool crc = false;
  for (const auto &c : report.commands) crc = crc || c.problem == "CRC mismatch";
  EXPECT_TRUE(crc);

  report = read_protocol_stream(Bytes(good.begin(), good.end() - 10));  // 8 bytes of the feed frame
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.commands.back().name, "FRAME");
  EXPECT_NE(report.commands.back().problem.find("truncated"), std::string::npos);

  // Another configuration's seed: every frame fails its checksum.
  const kelvo::protocol::Secrets s = test_secrets();
  ASSERT_EQ(kvSetProtocolConfig(s.aesKey, s.aesIv, s.crcSeed ^ 1, s.crcSeedAlt, s.authKeyText), 0);
  report = read_protocol_stream(good);
  EXPECT_TRUE(report.pages.empty());
  EXPECT_FALSE(report.ok());
}

// What the image starts claim is allocated only as far as the stream could fill it: twelve
// starts of 65535 x 65535 dots in a few hundred bytes once made the inspector take 12 GB.
TEST_F(StreamReader, ClaimsBeyondTheStreamAllocateNothing) {
  setODMType(28);
  Bytes s;
  for (int i = 0; i < 12; ++i) {
    const Bytes start = take(getSendImageStartData(65535, 65535, 0, 0, 1));
    s.insert(s.end(), start.begin(), start.end());
  }
  const auto report = read_protocol_stream(s);
  EXPECT_FALSE(report.ok());
  uint64_t allocated = 0;
  for (const auto &p : report.pages) allocated += p.dots.size();
  EXPECT_LE(allocated, 8 * s.size());
  ASSERT_FALSE(report.commands.empty());
  EXPECT_NE(report.commands[0].problem.find("more than the rest of the stream can fill"), std::string::npos);
}

TEST_F(StreamReader, NeedsTheConfiguration) {
  const Bytes good = job(dot_page(48, 4, 1), 384, 4);
  kvLoadProtocolConfig("/nonexistent/kelvo.conf");
  const auto report = read_protocol_stream(good);
  ASSERT_EQ(report.commands.size(), 1u);
  EXPECT_EQ(report.commands[0].name, "CONFIG");
  EXPECT_NE(report.commands[0].problem.find("/nonexistent/kelvo.conf"), std::string::npos);
}

// kelvo-inspect, as a user runs it on a captured job: recognises the frames, checks them with the
// configured key and seeds, and draws the page; without a configuration it fails.
TEST_F(StreamReader, InspectorChecksCapturedJobs) {
  const std::string inspect = KELVO_BINARY_DIR "/tools/kelvo-inspect/kelvo-inspect";
  for (uint32_t odm : {28u, 31u, 163u}) {
    setODMType(odm);
    const uint32_t width = odm == 163 ? 96 : 384, height = 24;
    kelvo_test::FilterRun run;
    run.program = inspect;
    run.ppd = std::nullopt;
    run.args = {"-q", "-"};
    run.input = job(dot_page(width / 8, height, odm + 1), width, height);
    run.env = {{"KELVO_CONF", test_conf()}};
    const auto ok = kelvo_test::run_filter(run);
    EXPECT_EQ(ok.exit_status, 0) << odm << ": " << ok.err;
    const std::string out(ok.out.begin(), ok.out.end());
    EXPECT_NE(out.find("protocol: "), std::string::npos) << out;
    EXPECT_NE(out.find("1 pages, 0 problems"), std::string::npos) << out;

    run.input[run.input.size() / 2] ^= 0x40;  // one flipped bit inside the image frames
    EXPECT_EQ(kelvo_test::run_filter(run).exit_status, 1) << odm;

    run.env = {{"KELVO_CONF", "/nonexistent/kelvo.conf"}};
    EXPECT_EQ(kelvo_test::run_filter(run).exit_status, 1) << odm;
  }
}

}  // namespace
}  // namespace kelvo::test

namespace kelvo::test {
namespace {

// Mutated job streams and random trees and blocks: the reader and the decoder stay inside their
// buffers (the sanitizer build checks) and report instead of crashing.
TEST_F(StreamReader, SurvivesMutatedStreams) {
  std::mt19937 rng(21);
  for (uint32_t odm : {28u, 163u}) {
    setODMType(odm);
    const uint32_t width = odm == 163 ? 96 : 384;
    const Bytes good = job(dot_page(width / 8, 24, 2), width, 24);
    for (int round = 0; round < 300; ++round) {
      Bytes s = good;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) s[rng() % s.size()] = static_cast<uint8_t>(rng());
      if (round % 5 == 0) s.resize(rng() % s.size());
      const auto report = read_protocol_stream(s);
      for (const auto &p : report.pages) EXPECT_EQ(p.dots.size(), static_cast<size_t>(p.width / 8) * p.height);
    }
  }
}

// Pre-order and in-order lists of a random full tree with `leaves` leaves (distinct byte symbols).
void random_tree(std::mt19937 &rng, int leaves, uint16_t &nextInner, std::vector<uint16_t> &leafPool,
                 std::vector<uint16_t> &pre, std::vector<uint16_t> &in) {
  if (leaves == 1) {
    pre.push_back(leafPool.back());
    in.push_back(leafPool.back());
    leafPool.pop_back();
    return;
  }
  const uint16_t self = nextInner++;
  const int left = 1 + static_cast<int>(rng() % static_cast<uint32_t>(leaves - 1));
  pre.push_back(self);
  std::vector<uint16_t> leftIn;
  random_tree(rng, left, nextInner, leafPool, pre, leftIn);
  in.insert(in.end(), leftIn.begin(), leftIn.end());
  in.push_back(self);
  random_tree(rng, leaves - left, nextInner, leafPool, pre, in);
}

TEST(HuffmanRobustness, RandomListsAndBlocks) {
  std::mt19937 rng(33);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint16_t> pool(256);
    for (int v = 0; v < 256; ++v) pool[v] = static_cast<uint16_t>(v);
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<uint16_t> pre, in;
    uint16_t nextInner = 256;
    random_tree(rng, 1 + static_cast<int>(rng() % 40), nextInner, pool, pre, in);
    if (round % 2 == 1) {  // one damaged entry
      auto &list = rng() % 2 ? pre : in;
      list[rng() % list.size()] = static_cast<uint16_t>(rng() % 600);
    }
    const int32_t count = static_cast<int32_t>(pre.size());
    KVHfmDecodeNode *tree = KVMakeHfmTree(pre.data(), count, in.data(), static_cast<uint32_t>(count));
    if (round % 2 == 0) {
      EXPECT_NE(tree, nullptr) << "round " << round;
    }
    if (tree == nullptr) continue;
    ++accepted;
    for (int32_t i = 0; i < count; ++i) {
      const bool leaf = tree[i].left == KV_HFM_NONE && tree[i].right == KV_HFM_NONE;
      if (!leaf) {
        EXPECT_LT(tree[i].left, static_cast<uint32_t>(count));
        EXPECT_LT(tree[i].right, static_cast<uint32_t>(count));
      }
    }
    Bytes block(1 + rng() % 6);
    for (auto &b : block) b = static_cast<uint8_t>(rng());
    block[0] &= 7;
    uint32_t n = 0;
    uint8_t *out = KVHFMdecoding(tree, block.data(), static_cast<int32_t>(block.size()), &n);
    ASSERT_NE(out, nullptr);
    EXPECT_LE(n, (block.size() - 1) * 8);
    std::free(out);
    std::free(tree);
  }
  EXPECT_GT(accepted, 1500);
}

}  // namespace
}  // namespace kelvo::test
