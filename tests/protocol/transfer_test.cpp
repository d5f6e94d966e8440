// Plain and compressed image transfer as the printer sees it: frames read back from the stream,
// checked field by field, the Huffman rows decoded back into the page.
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "protocol/protocol_fixture.h"
#include "support/raster_writer.h"

namespace kelvo::test {
namespace {

// Both calls of the size protocol; checks that the count equals what the fill delivers.
Bytes send_twice(const std::function<KVSendPack(uint32_t *)> &call) {
  // A size of 0 asks for the count; the same variable, now holding that count, then asks for the
  // bytes. It must therefore start at 0 and stay untouched between the two calls.
  uint32_t size = 0;
  const KVSendPack counted = call(&size);
  EXPECT_EQ(counted.data, nullptr);
  // A count of 0 means there is nothing to send, and a second call with 0 would only count again.
  // The empty result then reads back as no frames.
  if (size == 0) return {};
  const uint32_t expected = size;
  const KVSendPack filled = call(&size);
  EXPECT_EQ(filled.length, expected);
  EXPECT_EQ(size, expected);
  return take(filled);
}

// Dots are packed eight to a byte with the leftmost dot in the top bit, and a row takes width / 8
// bytes, so widths here are multiples of 8.
struct Page {
  std::string name;
  uint32_t width, height;
  Bytes dots;
};

// The two lists run in parallel, one entry a segment, while dots joins the rows of all segments.
// If decoding stops inside a segment, treeBytes can be one entry longer than segmentRows.
struct Decoded {
  Bytes dots;
  std::vector<uint32_t> segmentRows;
  std::vector<size_t> treeBytes;
};

// Reads the segments of a compressed transfer and decodes their rows.
Decoded decode_compressed(const Bytes &stream, uint32_t odm, uint32_t width, uint32_t height) {
  // Each round of the outer loop consumes one segment: a start (11), a tree (14), data frames (13)
  // and an end (12). A malformed segment records a failure and returns what was decoded so far, so
  // the caller's comparison with the page normally fails as well.
  Decoded d;
  const auto frames = read_frames(stream, odm);
  size_t i = 0;
  while (i < frames.size()) {
    const Frame &start = frames[i++];
    EXPECT_EQ(start.cmd, 5);
    EXPECT_EQ(start.subCmd, 11);
    if (start.payload.size() != 7) {
      ADD_FAILURE() << "start payload";
      return d;
    }
    // Every segment's start repeats the size of the whole page, not the number of rows in that
    // segment. The fields are 16 bits wide, hence the masks.
    EXPECT_EQ(u16(start.payload.data()), width & 0xFFFF);
    EXPECT_EQ(u16(start.payload.data() + 2), height & 0xFFFF);
    if (i >= frames.size() || frames[i].subCmd != 14) {
      ADD_FAILURE() << "no tree after start";
      return d;
    }
    const Bytes &tree = frames[i++].payload;
    d.treeBytes.push_back(tree.size());
    // A node takes 4 bytes: the payload lists all c nodes in pre-order and then the same c nodes
    // in in-order, 2 bytes an entry. A payload of 12 bytes is thus 3 nodes, with the second list
    // starting at byte 6.
    const size_t c = tree.size() / 4;
    std::vector<uint16_t> pre(c), in(c);
    for (size_t k = 0; k < c; ++k) {
      pre[k] = u16(tree.data() + 2 * k);
      in[k] = u16(tree.data() + 2 * (c + k));
    }
    KVHfmDecodeNode *dt = KVMakeHfmTree(pre.data(), static_cast<int32_t>(c), in.data(), static_cast<uint32_t>(c));
    if (dt == nullptr) {
      ADD_FAILURE() << "tree does not rebuild";
      return d;
    }
    uint32_t index = 0, rows = 0;
    // A break in this loop skips the increment, so i stays on the bad data frame and the check for
    // an end frame below fails too. The tree is still freed on that path.
    for (; i < frames.size() && frames[i].subCmd == 13; ++i, ++index) {
      const Frame &f = frames[i];
      EXPECT_EQ(f.kindFlag, 0x10);
      const Bytes &p = f.payload;
      // Eleven bytes precede the block, and the block holds at least its pad count, so 12 is the
      // shortest valid payload. The reads below rely on this.
      if (p.size() < 12) {
        ADD_FAILURE() << "short data payload";
        break;
      }
      EXPECT_EQ(u16(p.data()), index);  // numbered afresh in every segment
      EXPECT_EQ(u16(p.data() + 2), p.size() - 4);
      EXPECT_EQ(p[4], 0x11);
      EXPECT_EQ(u16(p.data() + 5), width / 8);
      EXPECT_EQ(u16(p.data() + 7), 0);
      EXPECT_EQ(u16(p.data() + 9), 0);
      uint32_t n = 0;
      uint8_t *out = KVHFMdecoding(dt, p.data() + 11, static_cast<int32_t>(p.size() - 11), &n);
      if (out == nullptr) {
        ADD_FAILURE() << "block does not decode";
        break;
      }
      d.dots.insert(d.dots.end(), out, out + n);
      std::free(out);
      // The first data frame of a segment carries an empty block. It uses up index 0 but decodes
      // to no bytes, so it must not count as a row.
      if (n != 0) ++rows;
    }
    std::free(dt);
    d.segmentRows.push_back(rows);
    if (i >= frames.size() || frames[i].subCmd != 12) {
      ADD_FAILURE() << "segment without end";
      return d;
    }
    EXPECT_TRUE(frames[i].payload.empty() || odm == 163);
    ++i;
  }
  return d;
}

Page blank_page(uint32_t width, uint32_t height) { return {"blank", width, height, Bytes(width / 8 * height, 0)}; }

Page noise_page(std::mt19937 &rng, uint32_t width, uint32_t height) {
  // The raw generator output is used without a distribution, so a given seed yields the same page
  // with every standard library.
  Page p{"noise", width, height, Bytes(width / 8 * height)};
  for (auto &b : p.dots) b = static_cast<uint8_t>(rng());
  return p;
}

// Text-like strokes, bars and an ordered-dither gradient: the mix of a real label.
Page label_page(std::mt19937 &rng, uint32_t width, uint32_t height) {
  // In the last third, x * 16 / width rises from 0 to 15 across the page and is compared with
  // these thresholds. At the left edge 0 exceeds none of them, in the middle 8 exceeds the eight
  // values 0 to 7, and at the right 15 exceeds all but 15.
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  Page p{"label", width, height, Bytes(width / 8 * height, 0)};
  const uint32_t rowBytes = width / 8;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      bool dot = false;
      // Text bands are 12 rows high and alternate with blank ones; about two dots in five are set.
      // The bars are 9 dots wide with gaps of 18, so their edges do not all fall on byte
      // boundaries.
      if (y < height / 3) dot = (y / 12) % 2 == 0 && (rng() % 5 < 2);                    // text lines
      else if (y < 2 * height / 3) dot = (x / 9) % 3 == 0;                                // bars
      else dot = static_cast<int>(x * 16 / width) > bayer[y % 4][x % 4];                  // gradient
      // The leftmost dot is the top bit: x = 10 sets 0x20 in the row's second byte.
      if (dot) p.dots[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  return p;
}

// Every byte value occurs: two consecutive rows of 208 bytes cover all 256.
Page all_values_page(uint32_t height) {
  Page p{"all-values", 1664, height, Bytes(208 * height)};
  for (size_t i = 0; i < p.dots.size(); ++i) p.dots[i] = static_cast<uint8_t>(i % 256);
  return p;
}

// The label fixture of the benchmarks, thresholded, when it has been rendered.
bool fixture_page(Page &page) {
  const char *path = KELVO_SOURCE_DIR "/build/bench-fixtures/label-4x6-203-w8.ras";
  const auto pages = kelvo_test::read_raster_file(path);
  if (pages.empty()) return false;
  const cups_page_header2_t &h = pages[0].header;
  // Narrower pages would have no whole byte in a row.
  if (h.cupsBitsPerPixel != 8 || h.cupsWidth < 8) return false;
  page.name = "fixture";
  // Columns beyond the last whole byte are dropped: a width of 812 becomes 808.
  page.width = h.cupsWidth / 8 * 8;
  page.height = h.cupsHeight;
  page.dots.assign(page.width / 8 * page.height, 0);
  // A sample of 222 or less becomes a dot, so dark pixels print.
  for (uint32_t y = 0; y < h.cupsHeight; ++y)
    for (uint32_t x = 0; x < page.width; ++x)
      if (pages[0].at(x, y) <= 222) page.dots[y * (page.width / 8) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  return true;
}

class Compressed : public ProtocolTest {};

TEST_F(Compressed, PagesDecodeBackForEveryVariantAndPackageSize) {
  std::mt19937 rng(7);
  // Elements of a braced list are evaluated left to right, so the pages drawn from rng are the
  // same on each run. Reordering them changes their contents.
  std::vector<Page> pages = {blank_page(1664, 40), noise_page(rng, 384, 30), label_page(rng, 1664, 120),
                             label_page(rng, 832, 64), all_values_page(12)};
  Page fixture;
  // The rendered fixture is optional; without it the generated pages are still checked.
  if (fixture_page(fixture)) pages.push_back(fixture);
  for (uint32_t odm : {28u, 31u, 163u}) {
    for (uint32_t package : {2048u, 4096u, 8192u}) {
      setODMType(odm);
      setMaxDataLengthOnePackage(package);
      for (const Page &p : pages) {
        const Bytes stream = send_twice([&](uint32_t *size) {
          return getAllCompressImagePart(p.dots.data(), p.width, p.height, 0, 0, 1, size);
        });
        const Decoded d = decode_compressed(stream, odm, p.width, p.height);
        EXPECT_EQ(d.dots, p.dots) << p.name << " odm " << odm << " package " << package;
        // A tree for all 256 byte values has 511 nodes and takes 2044 bytes. That fits packages of
        // 4096 and 8192, so no page needs splitting there; at 2048 the framing leaves too little
        // room.
        if (package != 2048) {
          EXPECT_EQ(d.segmentRows.size(), 1u) << p.name;
        }
      }
    }
  }
}

TEST_F(Compressed, BlankPageIsOneSegmentOfOneBitCodes) {
  const Page p = blank_page(1664, 5);
  const Bytes stream = send_twice([&](uint32_t *size) { return getAllCompressImagePart(p.dots.data(), 1664, 5, 0, 0, 1, size); });
  const auto frames = read_frames(stream, 28);
  ASSERT_EQ(frames.size(), 1u + 1u + 6u + 1u);  // start, tree, empty block and five rows, end
  // Twelve bytes are three nodes, a root and two leaves, although the page holds a single byte
  // value. A lone leaf would have a code of no bits, and the rows could not be told from empty
  // blocks.
  EXPECT_EQ(frames[1].payload.size(), 12u);
  Bytes expectedRow(27, 0xFF);  // pad 0, then 208 one bits
  expectedRow[0] = 0x00;
  EXPECT_EQ(Bytes(frames[2].payload.begin() + 11, frames[2].payload.end()), Bytes{0x00});
  for (int r = 0; r < 5; ++r)
    EXPECT_EQ(Bytes(frames[3 + r].payload.begin() + 11, frames[3 + r].payload.end()), expectedRow);
  // Frame sizes: start 22, tree 4 x 3 + 15, first data 27, rows 15 + 11 + 27, end 15.
  EXPECT_EQ(stream.size(), 22u + 27u + 27u + 5u * 53u + 15u);
}

// Two rows of two bytes, whole stream byte for byte: 0x00 (three times) codes as 1, 0x81 as 0; each
// row's block is padded with the code bits that follow it (row 0: 10, then 11 of row 1).
TEST_F(Compressed, TinyPageByteForByte) {
  const Bytes page = {0x00, 0x81, 0x00, 0x00};
  // The last four bytes of each frame are its CRC, which depends on the seed in the test
  // configuration; another seed there changes them. The frame length leaves out the CRC: data 1
  // has 5 header bytes and 13 of payload, hence 0x12.
  const Bytes expected = {
      // start: 16 x 2 dots, options 0, 0, 1
      0xA3, 0x1E, 0x1C, 0x00, 0x0C, 0x00, 0x11, 0x05, 0x0B, 0x07, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
      0x76, 0x7F, 0x86, 0x1C,
      // tree: pre-order 256 0x81 0x00, in-order 0x81 256 0x00
      0xA3, 0x1E, 0x1C, 0x00, 0x11, 0x00, 0x11, 0x05, 0x0E, 0x0C, 0x00, 0x00, 0x01, 0x81, 0x00, 0x00, 0x00, 0x81,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x60, 0x13, 0x4A, 0x23,
      // data 0: the empty block
      0xA3, 0x1E, 0x1C, 0x00, 0x11, 0x00, 0x10, 0x05, 0x0D, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x00, 0x11, 0x02, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x87, 0xC2, 0xAF, 0x9D,
      // data 1: row 0, pad 6, 10|11 0000
      0xA3, 0x1E, 0x1C, 0x00, 0x12, 0x00, 0x10, 0x05, 0x0D, 0x0D, 0x00, 0x01, 0x00, 0x09, 0x00, 0x11, 0x02, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x06, 0xB0, 0x6B, 0x9F, 0x9B, 0x99,
      // data 2: row 1, pad 6, 11 000000
      0xA3, 0x1E, 0x1C, 0x00, 0x12, 0x00, 0x10, 0x05, 0x0D, 0x0D, 0x00, 0x02, 0x00, 0x09, 0x00, 0x11, 0x02, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x06, 0xC0, 0x99, 0x82, 0x54, 0x74,
      // end
      0xA3, 0x1E, 0x1C, 0x00, 0x05, 0x00, 0x11, 0x05, 0x0C, 0x00, 0x00, 0x44, 0xB9, 0xDC, 0x45};
  const Bytes got =
      send_twice([&](uint32_t *size) { return getAllCompressImagePart(page.data(), 16, 2, 0, 0, 1, size); });
  EXPECT_EQ(got, expected) << kelvo_test::hex_dump(got, 200);
}

TEST_F(Compressed, SegmentsAtPackage2048KeepTreesBelowTheLimit) {
  // One row has 208 different values, so its tree has 415 nodes and 1660 bytes, below the limit of
  // 2023. Two neighbouring rows cover all 256 values and need 2044, which forces the page to
  // split.
  const Page p = all_values_page(64);
  const Bytes stream = send_twice([&](uint32_t *size) {
    return getAllCompressImagePart(p.dots.data(), p.width, p.height, 0, 0, 1, size);
  });
  const Decoded d = decode_compressed(stream, 28, p.width, p.height);
  EXPECT_EQ(d.dots, p.dots);
  ASSERT_GT(d.segmentRows.size(), 1u);
  uint32_t rows = 0;
  for (size_t s = 0; s < d.segmentRows.size(); ++s) {
    EXPECT_LT(d.treeBytes[s], 2048u - 11u - 4u - 10u) << "segment " << s;
    rows += d.segmentRows[s];
  }
  EXPECT_EQ(rows, p.height);  // the segments tile the page once
}

TEST_F(Compressed, NothingToSendGivesTheEmptyPack) {
  const Bytes page(100, 0);
  uint32_t size = 0;
  EXPECT_EQ(getAllCompressImagePart(nullptr, 1664, 4, 0, 0, 1, &size).data, nullptr);
  EXPECT_EQ(getAllCompressImagePart(page.data(), 4, 100, 0, 0, 1, &size).data, nullptr);  // no whole byte a row
  EXPECT_EQ(getAllCompressImagePart(page.data(), 800, 0, 0, 0, 1, &size).data, nullptr);
  setMaxDataLengthOnePackage(25);  // room for no tree at all: halving ends at an empty chunk
  EXPECT_EQ(getAllCompressImagePart(page.data(), 800, 1, 0, 0, 1, &size).data, nullptr);
  EXPECT_EQ(size, 0u);
  setMaxDataLengthOnePackage(0);  // no package size yet: no limit
  // The 100 bytes form one row of 800 dots: start, tree, empty block, row and end make five
  // frames.
  EXPECT_EQ(read_frames(send_twice([&](uint32_t *sz) { return getAllCompressImagePart(page.data(), 800, 1, 0, 0, 1, sz); }), 28).size(), 5u);
  EXPECT_EQ(getCompressSendImageData(page.data(), 0, 100).data, nullptr);
}

TEST_F(Compressed, SegmentFramesOfOneCall) {
  std::mt19937 rng(1);
  const Page p = label_page(rng, 384, 10);
  // Ten rows of 48 bytes give eleven frames, the empty block first. This call sends data frames
  // only, without start, tree or end.
  const Bytes data = take(getCompressSendImageData(p.dots.data(), 48, 480));
  const auto frames = read_frames(data, 28);
  ASSERT_EQ(frames.size(), 11u);
  for (size_t j = 0; j < frames.size(); ++j) EXPECT_EQ(u16(frames[j].payload.data()), j);
  // getTreePack returns the bare node lists, not a frame; getSendImageTreeData wraps them, so its
  // payload must equal them.
  const Bytes tree = take(getTreePack(p.dots.data(), 480));
  const Bytes treeFrame = take(getSendImageTreeData(tree.data(), tree.size()));
  const auto tf = read_frames(treeFrame, 28);
  ASSERT_EQ(tf.size(), 1u);
  EXPECT_EQ(tf[0].subCmd, 14);
  EXPECT_EQ(tf[0].payload, tree);
}

class Plain : public ProtocolTest {};

TEST_F(Plain, Type163SplitsByWholeRows) {
  setODMType(163);
  // Of the 512 bytes, 25 go to the package overhead and 7 to the fields before the rows, leaving
  // 480: exactly 40 rows of 12 bytes. The 100 rows therefore go out as 40, 40 and 20.
  setMaxDataLengthOnePackage(512);
  Bytes page(12 * 100);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7);
  const Bytes stream = send_twice([&](uint32_t *size) { return getAllImageData(page.data(), 96, 100, 1, 2, 1, 0x0102, 7, size); });
  const auto frames = read_frames(stream, 163);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].payload, (Bytes{96, 0, 100, 0, 1, 2, 1}));
  const uint32_t lengths[3] = {480, 480, 240}, firstRows[3] = {0, 40, 80};
  Bytes rows;
  for (int k = 0; k < 3; ++k) {
    const Bytes &p = frames[1 + k].payload;
    ASSERT_EQ(p.size(), 11u + lengths[k]);
    EXPECT_EQ(frames[1 + k].kindFlag, 0x10);
    EXPECT_EQ(u16(p.data()), k);
    // The length counts what follows it: the type byte, the row length, the first row and two more
    // bytes, 7 in all, and then the rows.
    EXPECT_EQ(u16(p.data() + 2), lengths[k] + 7);
    EXPECT_EQ(p[4], 0x01);
    EXPECT_EQ(u16(p.data() + 5), 12);
    EXPECT_EQ(u16(p.data() + 7), firstRows[k]);
    rows.insert(rows.end(), p.begin() + 11, p.end());
  }
  EXPECT_EQ(rows, page);
  EXPECT_EQ(frames[4].payload, (Bytes{0x01, 0x02, 0x00, 0x02, 0x01, 0x02, 0x01, 0x00, 0x07}));
}

TEST_F(Plain, PageIsFittedToThePrinterWidth) {
  setODMType(30);  // 96 dots, plain frames
  setMaxDataLengthOnePackage(4096);
  Bytes narrow(8 * 3), wide(16 * 3);
  for (size_t i = 0; i < narrow.size(); ++i) narrow[i] = static_cast<uint8_t>(0x10 + i);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint8_t>(0x40 + i);
  const auto data_of = [&](const Bytes &page, uint32_t width) {
    const Bytes s = send_twice([&](uint32_t *size) { return getAllImageData(page.data(), width, 3, 0, 0, 0, 0, 0, size); });
    const auto frames = read_frames(s, 30);
    EXPECT_EQ(frames.size(), 3u);
    // The frame count is checked again because EXPECT_EQ does not stop the lambda, and frames[1]
    // may not exist.
    return frames.size() == 3 ? Bytes(frames[1].payload.begin() + 11, frames[1].payload.end()) : Bytes{};
  };
  Bytes centred(36, 0), cut;
  for (int r = 0; r < 3; ++r) {
    // A 64-dot row is 8 bytes on a 12-byte line, so 2 blank bytes go on each side. The 16-byte row
    // is not centred: it keeps its first 12 bytes and loses the last 4.
    std::copy(narrow.begin() + 8 * r, narrow.begin() + 8 * r + 8, centred.begin() + 12 * r + 2);
    cut.insert(cut.end(), wide.begin() + 16 * r, wide.begin() + 16 * r + 12);
  }
  EXPECT_EQ(data_of(narrow, 64), centred);
  EXPECT_EQ(data_of(wide, 128), cut);
}

TEST_F(Plain, BudgetBelowOneRowSendsNothing) {
  const Bytes rows(12 * 4, 0xAA);
  uint32_t size = 0;
  EXPECT_EQ(getSendImageData(rows.data(), 12, 48, 18, &size).data, nullptr);  // 18 - 7 < 12
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(getSendImageData(rows.data(), 0, 48, 500, &size).data, nullptr);
  setODMType(30);
  // This budget does not even cover the 7 bytes before the rows, unlike the 18 above, which covers
  // them but not a full row.
  setMaxDataLengthOnePackage(30);  // budget 30 - 25 = 5
  EXPECT_EQ(getAllImageData(rows.data(), 96, 4, 0, 0, 0, 0, 0, &size).data, nullptr);
  setMaxDataLengthOnePackage(0);  // no package size yet: no limit, one packet
  EXPECT_EQ(read_frames(send_twice([&](uint32_t *sz) { return getAllImageData(rows.data(), 96, 4, 0, 0, 0, 0, 0, sz); }), 30).size(), 3u);
  size = 0;
  setODMType(0);  // no maximum width known
  // The package size is made ample again so that the refusal can come only from the unknown width.
  setMaxDataLengthOnePackage(4096);
  EXPECT_EQ(getAllImageData(rows.data(), 96, 4, 0, 0, 0, 0, 0, &size).data, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(Plain, CountPassMatchesFillPass) {
  setODMType(28);
  setMaxDataLengthOnePackage(300);
  // With the maximum width equal to the page's 384 dots, nothing is padded or cut, so the data
  // bytes must add up to the page. SetUp empties this process-wide text before the next test.
  std::snprintf(widthMaxDotStr, sizeof widthMaxDotStr, "%s", "384");
  Bytes page(48 * 50, 0x5A);
  const Bytes stream = send_twice([&](uint32_t *size) { return getAllImageData(page.data(), 384, 50, 0, 0, 0, 0, 0, size); });
  const auto frames = read_frames(stream, 28);
  ASSERT_GE(frames.size(), 3u);
  uint32_t bytes = 0;
  // The first and last frames are the start and the end; each data frame between them has 11 bytes
  // before its rows.
  for (size_t k = 1; k + 1 < frames.size(); ++k) bytes += static_cast<uint32_t>(frames[k].payload.size() - 11);
  EXPECT_EQ(bytes, page.size());
}

}  // namespace
}  // namespace kelvo::test
