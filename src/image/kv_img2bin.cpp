// Grey pages to 0/255 dots by print mode: the whole-page text test, the cut into white and content
// runs of rows, a tone table and a dither per run, and the packing of the result into bits.
//
// Sizes are signed here; a negative one is refused with -1, an empty page is nothing to do.
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/bit_pack.h"
#include "image/image_internal.h"

using namespace kelvo::image;

namespace {

// Tone table of picture pages in print mode 11.
constexpr uint8_t kMode11[256] = {
    10,  10,  11,  13,  14,  17,  18,  19,  21,  23,  25,  26,  27,  30,  31,  33,
    34,  35,  38,  39,  41,  42,  44,  46,  47,  49,  50,  52,  54,  55,  57,  58,
    59,  62,  63,  65,  66,  67,  69,  70,  72,  74,  75,  77,  78,  79,  81,  82,
    83,  85,  86,  89,  90,  91,  93,  94,  95,  97,  98,  100, 101, 102, 103, 104,
    105, 107, 108, 108, 110, 111, 112, 113, 114, 116, 117, 117, 119, 120, 120, 122,
    123, 123, 124, 125, 126, 127, 128, 129, 129, 131, 132, 132, 133, 135, 136, 136,
    138, 139, 139, 140, 142, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 151,
    153, 154, 155, 154, 156, 157, 158, 158, 160, 161, 162, 162, 164, 165, 166, 167,
    168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 179, 180, 181, 183,
    184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194, 195, 196, 197, 199, 200,
    200, 201, 201, 202, 203, 204, 205, 206, 207, 209, 210, 210, 211, 212, 212, 213,
    214, 214, 215, 216, 216, 217, 218, 218, 219, 220, 220, 221, 221, 222, 223, 223,
    225, 225, 226, 227, 227, 228, 227, 228, 228, 229, 229, 231, 231, 232, 232, 233,
    233, 234, 234, 235, 235, 236, 235, 237, 237, 238, 238, 239, 239, 240, 240, 240,
    241, 241, 242, 242, 244, 243, 243, 244, 244, 245, 245, 246, 246, 246, 247, 247,
    248, 248, 247, 249, 249, 250, 250, 250, 251, 251, 252, 252, 252, 253, 253, 255};

// Picture runs in a mode not named here take kLighten and kv_cq_dither, and text runs take kDarken
// and kv_imgdiff.
constexpr uint32_t kModeRemapped = 5;
constexpr uint32_t kModeText = 7;    // KVImageGrayTypeText
constexpr uint32_t kModeTattoo = 8;  // KVImageGrayTypeTattoo
constexpr uint32_t kModeSoft = 11;

// Both factors are widened before the product, so it is not formed in 32 bits. Callers refuse
// negative sizes first, since a negative one would turn into a huge count.
size_t pixels_of(int32_t width, int32_t height) { return static_cast<size_t>(width) * static_cast<size_t>(height); }

void map_table(uint8_t *g, size_t n, const uint8_t table[256]) {
  for (size_t i = 0; i < n; ++i) g[i] = table[g[i]];
}

// Text (true) or picture for one run, with the log line of the branch taken.
bool run_is_text(const uint8_t *g, size_t n, uint32_t mode) {
  // Text mode settles the matter without reading the pixels, so no statistics are gathered.
  if (mode == kModeText) return true;
  const GrayStats s = gray_stats(g, n);
  const int64_t N = s.n;
  // Both shares must fall short to make a picture. Of 1000 pixels, 440 bright with 390 near white
  // is a picture, while 440 with 400 goes on to the next tests.
  if (s.bright * 100 < N * 45 && s.near_white * 100 < N * 40) return false;
  if (s.middle * 100 > N * 40) return false;
  // A count of pixels, not a share: eight dark pixels are enough however large the run is.
  const bool dark_flag = s.dark >= 8;
  if (s.dominant && dark_flag) {
    kvPrintf("===>>  11111\n");
    return true;
  }
  // One dominant value with fewer than eight dark pixels is nearly blank and counts as a picture.
  if (s.dominant) {
    kvPrintf("===>>  22222 :%d\n", static_cast<int>(s.dark));
    return false;
  }
  // Without a dominant value the run is text either way; the dark count only picks the log line.
  kvPrintf(dark_flag ? "===>>  33333\n" : "===>>  44444\n");
  return true;
}

}  // namespace

// Stricter than run_is_text: 50 % bright instead of 45, and at most 20 % middle greys instead of
// 40. A page refused here can therefore still have runs that pass as text later.
extern "C" int32_t isText(const uint8_t *grey, int32_t width, int32_t height) {
  if (grey == nullptr || width < 0 || height < 0) return -1;
  const GrayStats s = gray_stats(grey, pixels_of(width, height));
  const int64_t N = s.n;
  if ((s.bright * 100 < N * 50 && s.near_white * 100 < N * 40) || s.middle * 100 > N * 20) {
    kvPrintf("is-isImage\n");
    return 0;
  }
  kvPrintf("is-isText\n");
  return 1;
}

extern "C" int32_t kv_imgdiff(uint8_t *grey, int32_t width, int32_t height) {
  if (grey == nullptr || width < 0 || height < 0) return -1;
  if (width == 0 || height == 0) return 0;
  // The record only borrows the caller's grey plane and lives on the stack, so it must not be
  // handed to a function that frees planes.
  KVImage band{static_cast<uint32_t>(width), static_cast<uint32_t>(height), nullptr, grey, nullptr};
  // An empty page has to return before this test, which refuses zero sizes. The limit is
  // 1073741823 pixels, so 32768 x 32768 is one too many.
  if (!usable_gray(&band)) return -1;  // beyond the 32-bit plane sizes of the text dither
  return KVImageTextImageDither(&band) == kOk ? 0 : -1;
}

extern "C" int32_t kv_cq_dither(uint8_t *grey, int32_t width, int32_t height) {
  if (grey == nullptr || width < 0 || height < 0) return -1;
  // As dither() on the page expanded to A 255, R = G = B = grey, and the R bytes taken back.
  dither_gray(grey, static_cast<size_t>(width), static_cast<size_t>(height));
  return 0;
}

// Works in place, and the order matters: the text test must see the original greys, then the tone
// table is applied, then the dither. If the dither fails, the buffer is left already toned.
extern "C" int32_t kv_img2bin(uint8_t *grey, int32_t width, int32_t height, uint32_t mode) {
  if (grey == nullptr || width < 0 || height < 0) return -1;
  const size_t n = pixels_of(width, height);
  int32_t result;
  if (run_is_text(grey, n, mode)) {
    kvPrintf("sub-isText\n");
    map_table(grey, n, kDarken);
    // The tattoo mode keeps the darkening table for text but swaps the text dither for
    // kv_cq_dither.
    result = mode == kModeTattoo ? kv_cq_dither(grey, width, height) : kv_imgdiff(grey, width, height);
  } else {
    kvPrintf("sub-isImage\n");
    if (mode == kModeRemapped) {
      map_table(grey, n, kLighten);
      result = kv_imgdiff(grey, width, height);
    } else {
      map_table(grey, n, mode == kModeSoft ? kMode11 : kLighten);
      result = kv_cq_dither(grey, width, height);
    }
  }
  kvPrintf("==============\n");
  return result;
}

extern "C" int32_t kv_cq_img2bin(uint8_t *grey, int32_t width, int32_t height, uint32_t mode) {
  if (grey == nullptr || width < 0 || height < 0) return -1;
  // Text mode skips both the page test and the cut into runs; the page is converted in one piece.
  if (mode == kModeText) {
    kvPrintf("KVImageGrayTypeText - 直接打\n");
    return kv_img2bin(grey, width, height, mode);
  }
  const size_t w = static_cast<size_t>(width);
  const size_t n = pixels_of(width, height);
  if (mode == kModeTattoo) {
    kvPrintf("KVImageGrayTypeTattoo- 降噪\n");
    for (size_t i = 0; i < n; ++i) {
      const uint8_t v = grey[i];
      // This runs before the page test and the white-row test, so both see the lifted greys. The
      // sum cannot overflow: the highest value raised is 239, giving 244, and 200 stays as it is.
      if (v >= 240) {
        grey[i] = 255;
      } else if (v > 200) {
        grey[i] = static_cast<uint8_t>(v + 5);
      }
    }
  }
  // Only a page judged a picture is cut into runs; a text page goes through whole.
  if (isText(grey, width, height) == 1) return kv_img2bin(grey, width, height, mode);

  // Runs of white (every pixel 253 or more) and content rows: first row and kind of each.
  struct Run {
    int32_t first;
    bool white;
  };
  // Neighbouring runs always differ in kind, and a run ends just before the next begins. White
  // rows 0-9, content 10-29 and white 30-39 are stored as first rows 0, 10 and 30.
  std::vector<Run> runs;
  try {
    for (int32_t y = 0; y < height; ++y) {
      const bool white = isWhiteLine(grey + static_cast<size_t>(y) * w, static_cast<uint32_t>(width)) == 1;
      if (runs.empty() || runs.back().white != white) runs.push_back({y, white});
    }
  } catch (...) {
    // A failed allocation in the vector must not leave a C function as an exception.
    return -1;
  }
  for (size_t r = 0; r < runs.size(); ++r) {
    const int32_t first = runs[r].first;
    const int32_t last = r + 1 < runs.size() ? runs[r + 1].first - 1 : height - 1;
    uint8_t *rows = grey + static_cast<size_t>(first) * w;
    const int32_t count = last - first + 1;
    if (runs[r].white) {
      kvPrintf("填白：start = %d, end = %d, all = %d\n", first, last, height);
      // Greys 253 and 254 become plain paper here, with no dither to set stray dots.
      std::memset(rows, 255, static_cast<size_t>(count) * w);
    } else {
      kvPrintf("算法：start = %d, end = %d, all = %d:", first, last, height);
      // Each content run is judged again by itself, so one page can mix text and picture
      // treatment.
      const int32_t result = kv_img2bin(rows, width, count, mode);
      // A failure stops the page with the earlier runs already converted and the later ones not.
      if (result != 0) return result;
    }
  }
  return 0;
}

// Packs eight pixels to a byte, leftmost in the top bit, with a set bit for a dot. The caller owns
// the result and releases it with free(); on failure it is null and the length is 0.
extern "C" uint8_t *kv_BinImg2PrinterData(const uint8_t *grey, int32_t width, int32_t height, uint32_t *length) {
  if (length != nullptr) *length = 0;
  if (grey == nullptr || width <= 0 || height <= 0) return nullptr;
  const size_t w = static_cast<size_t>(width);
  const size_t bytes = pixels_of(width, height) / 8;
  // The length is reported in 32 bits, so a larger result is refused before anything is allocated.
  if (bytes > UINT32_MAX) return nullptr;
  // At least one byte is requested because calloc may return null for zero, which would look like
  // a failure.
  auto *out = static_cast<uint8_t *>(std::calloc(bytes > 0 ? bytes : 1, 1));
  if (out == nullptr) return nullptr;
  const size_t per_row = w / 8;
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
    const uint8_t *g = grey + y * w;
    uint8_t *o = out + y * per_row;
    size_t k = 0;
#if defined(__SSE2__)
    // Pixel j of a group gives bit 7 - j of 255 - p: the bit of 0x80 >> j in the complement.
    const __m128i pattern = _mm_setr_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
    const __m128i ones = _mm_set1_epi8(-1), zero = _mm_setzero_si128();
    for (; k + 2 <= per_row; k += 2, g += 16) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g));
      const __m128i bit = _mm_and_si128(_mm_xor_si128(px, ones), pattern);
      // The compare marks pixels whose bit is clear, so the mask is inverted. It then holds pixel
      // j in bit j, while the output wants pixel 0 in bit 7, hence the reversal of each byte.
      const unsigned mask = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bit, zero))) & 0xFFFFu;
      o[k] = kReversedBits[mask & 0xFF];
      o[k + 1] = kReversedBits[mask >> 8];
    }
#endif
    // Takes the odd last byte of a row after the SSE2 loop, or the whole row without it.
    for (; k < per_row; ++k, g += 8) {
      unsigned b = 0;
      // Dots at pixels 0 and 7 with paper between give 0x80 | 0x01 = 0x81.
      for (unsigned j = 0; j < 8; ++j) b |= (255u - g[j]) & (0x80u >> j);
      o[k] = static_cast<uint8_t>(b);
    }
  }
  if (length != nullptr) *length = static_cast<uint32_t>(bytes);
  return out;
}
