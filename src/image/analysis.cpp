// Grey conversion of the RGBA plane, the text-or-picture test of a band, and the cutting of a page
// into bands of white and content rows.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/image_internal.h"

using namespace kelvo::image;

namespace {

// A run of consecutive rows of one kind, both ends inclusive. While a run is still open, last
// holds only its first row; the cut sets it when the kind changes or the page ends.
struct RowRun {
  uint32_t first;
  uint32_t last;
  uint32_t kind;  // 1 white, 0 content
};

uint64_t sum_of(const uint64_t *h, int from, int to) {
  uint64_t s = 0;
  for (int v = from; v <= to; ++v) s += h[v];
  return s;
}

}  // namespace

// Alpha is ignored. The old grey plane is freed before the new one is allocated, so after
// kOutOfMemory gray is null, while kBadArgument leaves the image untouched.
extern "C" uint32_t KVImageConvertRGBA2Gray(KVImage *image) {
  if (image == nullptr || image->rgba == nullptr || !sizes_fit(image->width, image->height)) return kBadArgument;
  std::free(image->gray);
  const size_t n = pixel_count(image);
  image->gray = static_cast<uint8_t *>(std::malloc(n));
  if (image->gray == nullptr) return kOutOfMemory;
  const uint8_t *p = image->rgba;
  for (size_t i = 0; i < n; ++i, p += 4) image->gray[i] = luma_2989(p[0], p[1], p[2]);
  return kOk;
}

// One pixel below 253 makes the row content; a row of width 0 counts as white.
extern "C" uint32_t isWhiteLine(const uint8_t *row, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    if (row[x] < 253) return 0;
  }
  return 1;
}

// The ranges overlap: level 254 counts as both bright and near_white, level 80 as both middle and
// dark, and level 200 in none of them.
GrayStats kelvo::image::gray_stats(const uint8_t *g, size_t n) {
  // Four interleaved counter sets keep runs of one value from queueing on a single counter; they
  // are 32-bit, so the pixels are counted in chunks that cannot overflow them.
  uint64_t h[256] = {};
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t len = n - start < kChunk ? n - start : kChunk;
    const uint8_t *c = g + start;
    uint32_t part[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
      ++part[0][c[i]];
      ++part[1][c[i + 1]];
      ++part[2][c[i + 2]];
      ++part[3][c[i + 3]];
    }
    for (; i < len; ++i) ++part[0][c[i]];
    // Widening the first term makes the whole sum 64-bit.
    for (int v = 0; v < 256; ++v) h[v] += uint64_t{part[0][v]} + part[1][v] + part[2][v] + part[3][v];
  }
  GrayStats s{};
  s.n = static_cast<int64_t>(n);
  s.bright = static_cast<int64_t>(sum_of(h, 239, 255));
  s.near_white = static_cast<int64_t>(sum_of(h, 253, 255));
  s.middle = static_cast<int64_t>(sum_of(h, 64, 191));
  s.dark = static_cast<int64_t>(sum_of(h, 0, 99));
  for (int v = 0; v < 256; ++v) {
    // Strictly more than 80 %: of 100 pixels, 80 of one level are not dominant, 81 are.
    if (static_cast<int64_t>(h[v]) * 100 > s.n * 80) s.dominant = true;
  }
  return s;
}

// The tests run in order and the first match decides. 0 means picture, but also a band without a
// usable grey plane.
extern "C" uint32_t KVImageIsText(const KVImage *band) {
  if (!usable_gray(band)) return 0;
  const GrayStats s = gray_stats(band->gray, pixel_count(band));
  const int64_t N = s.n;
  // Both shares must be low: 44 % bright with 40 % near white passes on to the next test.
  if (s.bright * 100 < N * 45 && s.near_white * 100 < N * 40) {
    kvPrintf("is-isImage\n");
    return 0;
  }
  if (s.middle * 100 > N * 40) {
    kvPrintf("is-isImage\n");
    return 0;
  }
  const bool dominant = s.dominant;
  const int64_t dark = s.dark;
  // A count of pixels, not a share, so a few strokes on a large white band are enough.
  const bool dark_flag = dark >= 8;
  if (dominant && dark_flag) {
    kvPrintf("is-isText 11111\n");
    return 1;
  }
  // One level fills the band and almost nothing is dark, so an entirely white band ends here as a
  // picture.
  if (dominant) {
    kvPrintf("is-isImage 22222 :%d\n", static_cast<int>(dark));
    return 0;
  }
  if (dark_flag) {
    kvPrintf("is-isText 33333\n");
    return 1;
  }
  kvPrintf("is-isText 444444\n");
  return 1;
}

// Returns an array of *count bands, top to bottom, each owning a copy of its rows. On failure the
// result is null and *count stays 0.
extern "C" KVImage *KVImageCutImage(const KVImage *image, uint32_t *count) {
  if (count != nullptr) *count = 0;
  if (count == nullptr || !usable_gray(image)) return nullptr;
  const uint32_t width = image->width;
  const uint32_t height = image->height;

  std::vector<RowRun> runs;
  try {
    // There is at most one run per row, so the later push_back calls never reallocate and cannot
    // throw out of this C function.
    runs.reserve(height);
  } catch (...) {
    return nullptr;
  }
  bool any_white = false;
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t kind = isWhiteLine(image->gray + size_t{y} * width, width);
    any_white = any_white || kind == 1;
    if (runs.empty()) {
      runs.push_back({y, y, kind});
    } else if (runs.back().kind != kind) {
      RowRun &done = runs.back();
      done.last = y - 1;
      kvPrintf(done.kind == 1 ? "%d - 填白：%d - %d,Height: %d\n" : "%d - 数据：%d - %d,Height: %d\n",
               static_cast<int>(runs.size() - 1), static_cast<int>(done.first), static_cast<int>(done.last),
               static_cast<int>(done.last - done.first + 1));
      runs.push_back({y, y, kind});
    }
  }
  // A page of content only becomes a single deep copy; an all-white page goes on below as one
  // white band.
  if (!any_white) {
    KVImage *whole = deepCopyKVImage(image);
    if (whole == nullptr) return nullptr;
    kvPrintf("无法切图：图片整体\n");
    *count = 1;
    return whole;
  }
  // The loop closes a run only when the kind changes, so the last one is closed here. A white row
  // was seen, so runs is not empty.
  runs.back().last = height - 1;

  // Zeroed, so fields not set below stay 0 or null. With rows 0 to 3 white and 4 to 9 content, the
  // bands are 4 and 6 rows high.
  auto *bands = static_cast<KVImage *>(std::calloc(runs.size(), sizeof(KVImage)));
  if (bands == nullptr) return nullptr;
  for (size_t i = 0; i < runs.size(); ++i) {
    const uint32_t rows = runs[i].last - runs[i].first + 1;
    const size_t bytes = size_t{width} * rows;
    bands[i].width = width;
    bands[i].height = rows;
    bands[i].gray = static_cast<uint8_t *>(std::malloc(bytes));
    if (bands[i].gray == nullptr) {
      // Only the i bands before this one have a plane to free.
      freeKVImageDataArray(bands, static_cast<uint32_t>(i));
      return nullptr;
    }
    std::memcpy(bands[i].gray, image->gray + size_t{runs[i].first} * width, bytes);
  }
  *count = static_cast<uint32_t>(runs.size());
  return bands;
}
