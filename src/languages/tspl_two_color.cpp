// Two-colour (black and red) TSPL labels: every RGBA pixel goes to a black plane, a red plane, both
// or neither; each plane is sent as its own bitmap after its SETCOLOR command.
#include <algorithm>

#include "kelvo/languages.h"
#include "languages/common.h"

namespace kelvo::lang {
namespace {

// The flags are independent: a pixel with both set is marked on both planes, and one with neither
// stays blank.
struct Marks {
  bool black;
  bool red;
};

// The colour rule for one pixel.
Marks colour_of(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // Full transparency is tested first, so a pixel with alpha 0 leaves no mark whatever its colour
  // channels hold.
  if (a == 0) return {false, false};
  const uint8_t mx = std::max({r, g, b});
  const uint8_t mn = std::min({r, g, b});
  // Channels less than 8 apart count as grey, and the darkest one decides: (100,104,102) has a
  // spread of 4 and a minimum of 100, so it goes to black, while (200,203,201) is left blank. Such
  // a pixel never reaches the red rules below.
  if (mx - mn < 8) return {mn < 180, false};
  // A dark colour that is partly transparent marks both planes: (120,40,40) with alpha 200 gives
  // black and red, but with alpha 255 it falls through to red alone.
  if (mx < 138 && a != 255) return {true, true};
  return {false, true};
}

// Sends the rows exactly as given, with no inversion here. The raw form needs its own line end,
// while the bands written by put_tspl_bands each bring theirs.
void put_plane(Stream &out, const JobSettings &settings, uint64_t width, uint64_t height, uint64_t widthBytes,
               const uint8_t *rows, bool compressed) {
  if (!compressed) {
    out.put_text("BITMAP %d,%d,%d,%d,0,", settings.horizontal, settings.vertical, static_cast<int>(widthBytes),
                 static_cast<int>(height));
    out.put(rows, widthBytes * height);
    out.put("\r\n", 2);
  } else if (out.ok()) {
    put_tspl_bands(out, width, height, widthBytes, rows, settings);
  }
}

}  // namespace
}  // namespace kelvo::lang

using namespace kelvo::lang;

extern "C" DynamicArray *getTSPLTwoColorPrintData(uint8_t *page, uint64_t cupsBytesPerLine, int64_t width,
                                                 int64_t height, JobSettings *settings) {
  (void)cupsBytesPerLine;  // the page loop lays rows width * 4 bytes apart, width a multiple of 8
  DynamicArray *array = begin_page(page, width, height, settings, 4);
  if (array == nullptr) return nullptr;
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height);
  const uint64_t widthBytes = w / 8;
  Stream out(array);
  // The planes hold one byte a pixel and the rows one bit a pixel: a page of 800 x 1200 needs
  // 960000 bytes for each plane and 120000 for each set of rows.
  Buffer blackPlane = zeroed_buffer(w * h);
  Buffer redPlane = zeroed_buffer(w * h);
  Buffer blackRows = zeroed_buffer(widthBytes * h);
  Buffer redRows = zeroed_buffer(widthBytes * h);
  writeLogString("oneColorBuf,width = %d,height = %d", static_cast<int>(w), static_cast<int>(h));
  writeLogString("onePrintColorBuf,width = %d,height = %d", static_cast<int>(widthBytes), static_cast<int>(h));
  // A size of zero is accepted before the pointers are looked at, so an empty page is not reported
  // as a failed allocation when its buffers are null.
  const bool planes = w * h == 0 || (blackPlane && redPlane && (widthBytes * h == 0 || (blackRows && redRows)));
  // The failure is recorded in the stream, and the out.ok() tests below then keep the null buffers
  // from being read or written.
  if (!planes) out.fail("allocating the colour planes");
  if (out.ok() && w * h > 0) {
    for (uint64_t y = 0; y < h; ++y) {
      // The source advances four bytes a pixel and the planes one, so row y starts at 4 * y * w in
      // the page but at y * w in each plane.
      const uint8_t *px = page + 4 * y * w;
      uint8_t *black = blackPlane.get() + y * w;
      uint8_t *red = redPlane.get() + y * w;
      for (uint64_t x = 0; x < w; ++x, px += 4) {
        const Marks m = colour_of(px[0], px[1], px[2], px[3]);
        black[x] = m.black ? 255 : 0;
        red[x] = m.red ? 255 : 0;
      }
    }
  }
  put_tspl_setup(out, *settings);
  if (out.ok() && widthBytes * h > 0) {
    const uint32_t mode = static_cast<uint32_t>(settings->printMode);
    // Both planes go through the same conversion with the same printMode, which leaves their rows
    // with equal layout; the byte by byte merge for model 3 depends on that.
    Gray2Bytes(blackPlane.get(), blackRows.get(), static_cast<uint32_t>(widthBytes), static_cast<uint32_t>(h), mode);
    Gray2Bytes(redPlane.get(), redRows.get(), static_cast<uint32_t>(widthBytes), static_cast<uint32_t>(h), mode);
  }
  const bool compressed = settings->isCompressie == 1;
  writeLogString(compressed ? "TSPL-isZlib" : "TSPL-notZlib");
  // Model 0 sends both planes, black first; 1 sends black alone, 2 red alone, and 3 merges them
  // into one black bitmap. Any other value sends no bitmap, though the set-up block and PRINT
  // still go out.
  const int model = settings->colorPrintModel;
  if (model == 0 || model == 1) {
    out.put_text("SETCOLOR BLACK\r\n");
    put_plane(out, *settings, w, h, widthBytes, blackRows.get(), compressed);
  }
  if (model == 0 || model == 2) {
    out.put_text("SETCOLOR RED %d\r\n", settings->colourDarkness);
    put_plane(out, *settings, w, h, widthBytes, redRows.get(), compressed);
  }
  if (model == 3) {
    // A dot of either colour prints black: TSPL prints 0 bits, so AND the planes.
    for (uint64_t i = 0; i < widthBytes * h && out.ok(); ++i) blackRows[i] &= redRows[i];
    out.put_text("SETCOLOR BLACK\r\n");
    put_plane(out, *settings, w, h, widthBytes, blackRows.get(), compressed);
  }
  out.put_text("PRINT 1,%d\r\n", settings->copies);
  return finish_page(out, false);
}
