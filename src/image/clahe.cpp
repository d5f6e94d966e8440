// Contrast-limited adaptive histogram equalisation of a grey image in place (Zuiderveld's
// routines: region histograms through a bin table, clipped, mapped, and blended bilinearly), and
// three stand-alone grey filters: a dark speck remover, a gamma shift of a level table, and an
// edge-aware error diffusion with a random threshold.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/image_internal.h"

using namespace kelvo::image;

namespace {

// trunc(v) of a non-negative float as u64, saturating where the float is beyond u64.
uint64_t float_to_u64(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// Sub-rectangle i of 0 ... count along one side: its size and the regions whose mappings it
// blends. The first is half a region with region 0 alone, the last the rest of a region with the
// last region alone, the others one region between regions i - 1 and i.
struct SubSpan {
  uint32_t size, first, second;
};
SubSpan sub_span(uint32_t i, uint32_t count, uint32_t region) {
  if (i == 0) return {region >> 1, 0, 0};
  if (i == count) return {region - (region >> 1), count - 1, count - 1};
  return {region, i - 1, i};
}

}  // namespace

extern "C" void MakeLut(uint8_t *table, uint8_t min, uint8_t max, uint32_t bins) {
  if (table == nullptr || bins == 0 || min > max) return;
  // (max - min) / bins + 1 is at most 256; kept unwrapped, so one bin of 256 levels stays one bin
  // instead of a division by zero.
  const uint32_t bin_size = (static_cast<uint32_t>(max) - min) / bins + 1;
  for (uint32_t v = min; v <= max; ++v) table[v] = static_cast<uint8_t>((v - min) / bin_size);
  // Levels outside min ... max fall into the outer bins rather than past the histogram.
  for (uint32_t v = 0; v < min; ++v) table[v] = 0;
  for (uint32_t v = max + 1u; v < 256; ++v) table[v] = table[max];
}

extern "C" void MakeHistogram(const uint8_t *image, uint32_t width, uint32_t regionWidth, uint32_t regionHeight,
                              uint64_t *histogram, uint32_t bins, const uint8_t *table) {
  if (image == nullptr || histogram == nullptr || table == nullptr) return;
  std::memset(histogram, 0, sizeof(uint64_t) * bins);
  for (uint32_t y = 0; y < regionHeight; ++y) {
    const uint8_t *row = image + static_cast<size_t>(y) * width;
    for (uint32_t x = 0; x < regionWidth; ++x) ++histogram[table[row[x]]];
  }
}

extern "C" void ClipHistogram(uint64_t *histogram, uint32_t bins, uint64_t limit) {
  if (histogram == nullptr || bins == 0) return;
  uint64_t excess = 0;
  for (uint32_t i = 0; i < bins; ++i) {
    if (histogram[i] > limit) excess += histogram[i] - limit;
  }
  const uint64_t incr = excess / bins;
  const uint64_t upper = limit - incr;  // wraps like the counts' own type when incr > limit
  for (uint32_t i = 0; i < bins; ++i) {
    uint64_t &h = histogram[i];
    if (h > limit) {
      h = limit;
    } else if (h > upper) {
      excess -= h - upper;
      h = limit;
    } else {
      excess -= incr;
      h += incr;
    }
  }
  uint64_t before;
  do {
    before = excess;
    for (uint32_t start = 0; excess != 0 && start < bins; ++start) {
      uint64_t step = bins / excess;
      if (step < 1) step = 1;
      for (uint64_t i = start; i < bins && excess != 0; i += step) {
        if (histogram[i] < limit) {
          ++histogram[i];
          --excess;
        }
      }
    }
  } while (excess != 0 && excess < before);
}

extern "C" void MapHistogram(uint64_t *histogram, uint8_t min, uint8_t max, uint32_t bins, uint64_t pixels) {
  if (histogram == nullptr) return;
  const float scale = static_cast<float>(max - min) / static_cast<float>(pixels);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < bins; ++i) {
    sum += histogram[i];
    const float mapped = static_cast<float>(min) + static_cast<float>(sum) * scale;
    histogram[i] = float_to_u64(mapped);
    if (histogram[i] > max) histogram[i] = max;
  }
}

extern "C" void Interpolate(uint8_t *image, uint32_t width, const uint64_t *mapLU, const uint64_t *mapRU,
                            const uint64_t *mapLB, const uint64_t *mapRB, uint32_t subWidth, uint32_t subHeight,
                            const uint8_t *table) {
  if (image == nullptr || table == nullptr) return;
  const uint64_t num = static_cast<uint64_t>(subWidth) * subHeight;
  if (num == 0) return;
  const bool power_of_two = (num & (num - 1)) == 0;
  unsigned shift = 0;
  for (uint64_t n = num; n >>= 1;) ++shift;
  for (uint32_t yc = 0, yi = subHeight; yc < subHeight; ++yc, --yi) {
    uint8_t *row = image + static_cast<size_t>(yc) * width;
    for (uint32_t xc = 0, xi = subWidth; xc < subWidth; ++xc, --xi) {
      const uint8_t bin = table[row[xc]];
      const uint64_t blend = yi * (xi * mapLU[bin] + xc * mapRU[bin]) + yc * (xi * mapLB[bin] + xc * mapRB[bin]);
      row[xc] = static_cast<uint8_t>(power_of_two ? blend >> shift : blend / num);
    }
  }
}

extern "C" int32_t _CLAHE(uint8_t *image, uint32_t width, uint32_t height, uint8_t min, uint8_t max,
                          uint32_t regionsX, uint32_t regionsY, uint32_t bins, float clipLimit) {
  if (image == nullptr) return -1;
  if (regionsX > width) return -1;
  if (regionsY > height) return -2;
  // A count of 0 divides nothing; it is refused below with the other too-small counts.
  if (regionsX != 0 && width % regionsX != 0) return -3;
  if (regionsY != 0 && height % regionsY != 0) return -4;
  if (min >= max) return -6;
  if (regionsX < 2 || regionsY < 2) return -7;
  if (clipLimit == 1.0f) return 0;
  if (bins == 0) bins = 128;

  const size_t regions = size_t{regionsX} * regionsY;
  if (regions > SIZE_MAX / sizeof(uint64_t) / bins) return -8;
  const auto maps = calloc_array<uint64_t>(regions * bins);
  if (!maps) return -8;

  const uint32_t xsize = width / regionsX, ysize = height / regionsY;
  const uint64_t pixels = uint64_t{xsize} * ysize;
  uint64_t limit;
  if (clipLimit > 0.0f) {
    limit = float_to_u64(clipLimit * static_cast<float>(pixels) / static_cast<float>(bins));
    if (limit < 1) limit = 1;
  } else {
    limit = uint64_t{1} << 14;
  }
  uint8_t table[256];
  MakeLut(table, min, max, bins);

  for (uint32_t y = 0; y < regionsY; ++y) {
    for (uint32_t x = 0; x < regionsX; ++x) {
      uint64_t *hist = maps.get() + size_t{bins} * (size_t{y} * regionsX + x);
      MakeHistogram(image + size_t{y} * ysize * width + size_t{x} * xsize, width, xsize, ysize, hist, bins, table);
      ClipHistogram(hist, bins, limit);
      MapHistogram(hist, min, max, bins, pixels);
    }
  }

  // Sub-rectangles bounded by the region centres; the outer ones half a region and served by the
  // nearest mappings. With an odd region size the right and bottom ones take the odd column or
  // row, so every pixel is mapped and each sub-rectangle starts at its own region centre.
  const uint64_t *m = maps.get();
  auto map_of = [&](uint32_t ry, uint32_t rx) { return m + size_t{bins} * (size_t{ry} * regionsX + rx); };
  size_t y0 = 0;
  for (uint32_t y = 0; y <= regionsY; ++y) {
    const SubSpan sy = sub_span(y, regionsY, ysize);
    size_t x0 = 0;
    for (uint32_t x = 0; x <= regionsX; ++x) {
      const SubSpan sx = sub_span(x, regionsX, xsize);
      Interpolate(image + y0 * width + x0, width, map_of(sy.first, sx.first), map_of(sy.first, sx.second),
                  map_of(sy.second, sx.first), map_of(sy.second, sx.second), sx.size, sy.size, table);
      x0 += sx.size;
    }
    y0 += sy.size;
  }
  return 0;
}

extern "C" int compare(const void *a, const void *b) {
  return static_cast<int>(*static_cast<const uint8_t *>(a)) - static_cast<int>(*static_cast<const uint8_t *>(b));
}

extern "C" void tattooImageAlgo(uint8_t *grey, uint32_t width, uint32_t height) {
  if (grey == nullptr || width < 1 || height < 1) return;
  const size_t w = width, h = height;
  const auto input = calloc_array<uint8_t>(w * h);
  if (!input) return;
  std::memcpy(input.get(), grey, w * h);
  const uint8_t *in = input.get();
  for (size_t y = 1; y + 1 < h; ++y) {
    for (size_t x = 1; x + 1 < w; ++x) {
      const int v = in[y * w + x];
      if (v >= 50) continue;
      uint8_t around[9];
      int bright = 0;
      for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
          around[j * 3 + i] = in[(y + j - 1) * w + x + i - 1];
          bright += around[j * 3 + i] > 100;
        }
      }
      std::qsort(around, 9, 1, compare);
      if (around[4] > v + 30 && bright >= 5) grey[y * w + x] = 255;
    }
  }
}

extern "C" void brighten_histogram(const uint8_t *levels, uint8_t *output, float strength) {
  if (levels == nullptr || output == nullptr) return;
  if (!(strength >= 0.0f)) strength = 0.0f;  // NaN too
  if (strength > 1.0f) strength = 1.0f;
  const float g = 1.0f / (1.0f + strength);
  float f_table[256] = {};
  for (int i = 0; i < 256; ++i) {
    const uint8_t c = levels[i];
    if (c == 0) continue;
    float t = 255.0f * powf(static_cast<float>(i) / 255.0f, g);
    t = t < 0.0f ? 0.0f : (t > 255.0f ? 255.0f : t);
    const float k = floorf(t);
    const float f = t - k;
    const int ki = static_cast<int>(k);
    if (ki >= 0 && ki <= 255) f_table[ki] += (1.0f - f) * static_cast<float>(c);
    if (ki + 1 >= 0 && ki + 1 <= 255) f_table[ki + 1] += f * static_cast<float>(c);
  }
  for (int j = 0; j < 256; ++j) output[j] = static_cast<uint8_t>(static_cast<int>(static_cast<double>(f_table[j]) + 0.5));
}

extern "C" int32_t kv_imgdiff_random(uint8_t *grey, uint32_t width, int32_t height) {
  if (grey == nullptr || height < 0) return -1;
  const size_t w = width, h = static_cast<size_t>(height);
  if (w == 0 || h == 0) return 0;
  const size_t stride = w + 4;
  if (h + 2 > SIZE_MAX / sizeof(int16_t) / stride) return -1;
  const auto value = calloc_array<int16_t>(stride * (h + 2));
  const auto copy = calloc_array<int16_t>(stride * (h + 2));
  if (!value || !copy) return -1;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) value[y * stride + x + 2] = copy[y * stride + x + 2] = grey[y * w + x];
  }
  bool left_to_right = true;
  for (size_t y = 0; y < h; ++y) {
    int edges = 0;
    const int16_t *c = copy.get() + y * stride + 2;  // c[-1] is the zero column left of the image
    int16_t *row = value.get() + y * stride + 2;
    const ptrdiff_t along = left_to_right ? 1 : -1;
    for (size_t i = 0; i < w; ++i) {
      const ptrdiff_t x = left_to_right ? static_cast<ptrdiff_t>(i) : static_cast<ptrdiff_t>(w - 1 - i);
      int largest = 0, steep = 0;
      for (ptrdiff_t p = x - 2; p <= x + 2; ++p) {
        if (p < 0 || p >= static_cast<ptrdiff_t>(w)) continue;
        const int d = std::abs(c[p] - c[p - 1]);
        if (d > largest) largest = d;
        steep += d > 50;
      }
      int threshold;
      if (largest > 100 && steep >= 2 && steep < 7) {
        ++edges;
        threshold = 225;
      } else {
        threshold = 230 + std::rand() % 11;
      }
      const int v = row[x];
      const int out = v > threshold ? 255 : 0;
      grey[y * w + static_cast<size_t>(x)] = static_cast<uint8_t>(out);
      const int share = (v - out) / 8;
      int16_t *cell = row + x;
      cell[along] = static_cast<int16_t>(cell[along] + share);
      cell[2 * along] = static_cast<int16_t>(cell[2 * along] + share);
      for (size_t below = 1; below <= 2; ++below) {
        int16_t *b = cell + below * stride;
        for (ptrdiff_t dx = -1; dx <= 1; ++dx) b[dx] = static_cast<int16_t>(b[dx] + share);
      }
    }
    left_to_right = edges > 30 ? !left_to_right : true;
  }
  return 0;
}
