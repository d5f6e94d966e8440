// Shared inside the image subsystem: size checks, the kernel tables and the dithers' generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/memory.h"
#include "common/status.h"
#include "kelvo/image.h"

namespace kelvo::image {

// The status codes of the C functions.
inline constexpr uint32_t kOk = code(Status::Ok);
inline constexpr uint32_t kBadArgument = code(Status::BadArgument);
inline constexpr uint32_t kOutOfMemory = code(Status::OutOfMemory);

// A record's planes are sized in 32 bits: width * height * 4 must fit.
inline bool sizes_fit(uint32_t width, uint32_t height) {
  return width != 0 && height != 0 &&
         static_cast<uint64_t>(width) * height * 4 <= UINT32_MAX;
}

// A band a grey step can work on.
inline bool usable_gray(const KVImage *band) {
  return band != nullptr && band->gray != nullptr && sizes_fit(band->width, band->height);
}

inline size_t pixel_count(const KVImage *image) {
  return static_cast<size_t>(image->width) * image->height;
}

using kelvo::calloc_array;
using kelvo::MallocPtr;

// trunc(R * 0.2989 + G * 0.587 + B * 0.114) in single precision, the first two products added
// first; above 255 stored as 255.
inline uint8_t luma_2989(uint8_t r, uint8_t g, uint8_t b) {
  float v = static_cast<float>(r) * 0.2989f + static_cast<float>(g) * 0.587f;
  v = v + static_cast<float>(b) * 0.114f;
  const int i = static_cast<int>(v);
  return static_cast<uint8_t>(i > 255 ? 255 : i);
}

inline uint8_t clamp_byte(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The tone tables of text and picture bands, indexed by grey value.
extern const uint8_t kLighten[256];
extern const uint8_t kDarken[256];

// Histogram sums of the text-or-picture tests, over n grey bytes.
struct GrayStats {
  int64_t n;
  int64_t bright;      // 239 ... 255
  int64_t near_white;  // 253 ... 255
  int64_t middle;      // 64 ... 191
  int64_t dark;        // 0 ... 99
  bool dominant;       // one value holds more than 80 % of the pixels
};
GrayStats gray_stats(const uint8_t *gray, size_t n);

// dither() of the A 255, R = G = B page of width x height grey bytes, in place on the grey bytes.
void dither_gray(uint8_t *gray, size_t width, size_t height);

}  // namespace kelvo::image

extern "C" {

// Error-diffusion kernel entry: target offset and the share of the error it receives.
typedef struct KVErrorDiffusionCoeff {
  int32_t dx;
  int32_t dy;
  float weight;
} KVErrorDiffusionCoeff;

typedef struct KVErrorDiffusionAlgo {
  const KVErrorDiffusionCoeff *coeffs;
  int32_t count;
} KVErrorDiffusionAlgo;

extern const KVErrorDiffusionCoeff floydSteinbergCoeffs[4];
extern const KVErrorDiffusionCoeff burkesCoeffs[7];
extern const KVErrorDiffusionCoeff sierraCoeffs[10];
extern const KVErrorDiffusionCoeff jarvisCoeffs[12];
extern const KVErrorDiffusionAlgo floydSteinbergAlgo;
extern const KVErrorDiffusionAlgo burkesAlgo;
extern const KVErrorDiffusionAlgo sierraAlgo;
extern const KVErrorDiffusionAlgo jarvisAlgo;
// 4 x 4 ordered-dither matrix, [row mod 4][column mod 4].
extern const float bayerMatrix[4][4];

// The dithers' generator state, process-wide, 1 at start; written by simpleRand() and by every
// dither called with jitter (reseeded from the clock).
extern uint32_t seed;

// Next value of the generator in [0, 1).
float simpleRand(void);
// 128, or with jitter 128 + (simpleRand() - 0.5) * 20.
float getThreshold(uint32_t jitter);
uint32_t errorDiffusion(KVImage *band, uint32_t scanMode, uint32_t jitter, const KVErrorDiffusionAlgo *algo);
}
