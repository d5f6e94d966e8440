// Pages with known content, job settings, and the generators run through the stream decoders.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/job_settings.h"
#include "decoders.h"
#include "kelvo/languages.h"
#include "support/fixtures.h"

namespace lang_test {

using kelvo::inspect::Result;
using Gen = DynamicArray *(*)(uint8_t *, int64_t, int64_t, JobSettings *);

// The in-process log and dump never reach the system's directory.
inline const bool kLogDirSet = !kelvo_test::private_log_dir().empty();

// A grey page, one byte a pixel (0 black, 255 white); width a multiple of 8.
struct GreyPage {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> grey;
  uint32_t widthBytes() const { return width / 8; }
};

inline GreyPage blank_page(uint32_t w, uint32_t h) { return {"blank", w, h, std::vector<uint8_t>(size_t{w} * h, 255)}; }

// Thin strokes of 1 to 3 dots, like small text.
inline GreyPage text_page(uint32_t w, uint32_t h, uint32_t seed) {
  GreyPage p = blank_page(w, h);
  p.name = "text";
  std::mt19937 rng(seed);
  for (int i = 0; i < static_cast<int>(w * h / 64); ++i) {
    const uint32_t x = rng() % w, y = rng() % h, len = 2 + rng() % 12, thick = 1 + rng() % 3;
    const bool across = rng() & 1;
    for (uint32_t a = 0; a < len; ++a)
      for (uint32_t t = 0; t < thick; ++t) {
        const uint32_t px = across ? x + a : x + t, py = across ? y + t : y + a;
        if (px < w && py < h) p.grey[size_t{py} * w + px] = 0;
      }
  }
  return p;
}

// Vertical bars of varying widths, like a barcode, with a white quiet zone above and below.
inline GreyPage bars_page(uint32_t w, uint32_t h) {
  GreyPage p = blank_page(w, h);
  p.name = "bars";
  uint32_t x = 3, k = 0;
  while (x < w) {
    const uint32_t bar = 1 + (k * 7) % 5, gap = 1 + (k * 3) % 4;
    for (uint32_t y = h / 8; y < h - h / 8; ++y)
      for (uint32_t b = 0; b < bar && x + b < w; ++b) p.grey[size_t{y} * w + x + b] = 0;
    x += bar + gap;
    ++k;
  }
  return p;
}

// A gradient with noise: every grey level, little that compresses.
inline GreyPage photo_page(uint32_t w, uint32_t h, uint32_t seed) {
  GreyPage p = blank_page(w, h);
  p.name = "photo";
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const int v = static_cast<int>(x * 255 / (w > 1 ? w - 1 : 1)) + static_cast<int>(rng() % 61) - 30;
      p.grey[size_t{y} * w + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  return p;
}

inline JobSettings label_settings() {
  JobSettings s{};
  s.copies = 1;
  s.pageWidthMM = 72;
  s.pageHeightMM = 100;
  s.darkness = 8;
  s.printSpeed = 4;
  s.mediaTracking = 1;
  s.resolution = 203;
  s.maxWidthMM = -1;
  s.noCompressie = kelvo::kDefaultNoCompressie;
  s.compressie = kelvo::kDefaultCompressie;
  return s;
}

// The rows Gray2Bytes makes of the page (1 = dot).
inline std::vector<uint8_t> expected_rows(const GreyPage &p, uint32_t mode) {
  std::vector<uint8_t> rows(size_t{p.widthBytes()} * p.height, 0);
  Gray2Bytes(p.grey.data(), rows.data(), p.widthBytes(), p.height, mode);
  return rows;
}

// Rows without the blank rows above the first dot and below the last (a blank page stays whole).
inline std::vector<uint8_t> trimmed(const std::vector<uint8_t> &rows, uint32_t wb) {
  const size_t h = rows.size() / wb;
  auto blank = [&](size_t r) {
    for (size_t i = 0; i < wb; ++i)
      if (rows[r * wb + i] != 0) return false;
    return true;
  };
  size_t first = 0, last = h;
  while (first < h && blank(first)) ++first;
  if (first == h) return rows;
  while (last > first && blank(last - 1)) --last;
  return std::vector<uint8_t>(rows.begin() + static_cast<std::ptrdiff_t>(first * wb),
                              rows.begin() + static_cast<std::ptrdiff_t>(last * wb));
}

inline std::vector<uint8_t> bytes_of(const DynamicArray *a) {
  return a == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(a->data, a->data + a->size);
}

inline std::string text_of(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

// Runs a generator on a copy of the page and returns its stream (empty when it returned null).
template <typename Generator>
std::vector<uint8_t> generate(Generator gen, const GreyPage &p, JobSettings s) {
  std::vector<uint8_t> page = p.grey;
  DynamicArray *a = gen(page.data(), p.width, p.height, &s);
  std::vector<uint8_t> out = bytes_of(a);
  dynamic_array_free(a);
  return out;
}

inline Result decode(const std::vector<uint8_t> &stream) { return kelvo::inspect::decode(stream); }

// Every failed check of a decoded stream, one a line.
inline std::string problems(const Result &r) {
  std::string text;
  for (const auto &c : r.commands)
    if (!c.problem.empty()) text += kelvo::inspect::summary_line(c) + "\n";
  return text;
}

// The decoded page's graphics stacked into one block of rows, checking they sit at (x, y) one
// below the other, all of one width.
inline ::testing::AssertionResult graphics_are(const kelvo::inspect::Page &page, int64_t x, int64_t y,
                                               uint64_t widthBytes, const std::vector<uint8_t> &rows) {
  std::vector<uint8_t> got;
  int64_t next_y = y;
  for (const auto &g : page.graphics) {
    if (g.x != x || g.y != next_y || g.widthBytes != widthBytes)
      return ::testing::AssertionFailure() << "graphic at " << g.x << "," << g.y << " width " << g.widthBytes
                                           << " bytes; expected " << x << "," << next_y << " width " << widthBytes;
    got.insert(got.end(), g.dots.begin(), g.dots.end());
    next_y += static_cast<int64_t>(g.rows);
  }
  if (got != rows) {
    size_t at = 0;
    while (at < got.size() && at < rows.size() && got[at] == rows[at]) ++at;
    return ::testing::AssertionFailure() << "dots differ: " << got.size() << " bytes decoded, " << rows.size()
                                         << " expected, first difference at byte " << at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace lang_test
