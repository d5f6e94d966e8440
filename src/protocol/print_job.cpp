// The protocol print job of the portable models: one grey page fitted to the model's print head,
// turned into dots by the print mode and sent as setting, image and feed frames.
#include "protocol/print_job.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/memory.h"
#include "common/models.h"
#include "kelvo/image.h"
#include "protocol/image_to_printer.h"
#include "protocol/state.h"

namespace {

// Where the resized page goes on the model's canvas.
struct Fit {
  // All values are in dots and rows. The canvas is what gets printed, the content is the resized
  // page inside it, and row and col are the content's top left corner before any mirroring.
  uint32_t canvasW = 0, canvasH = 0;
  uint32_t contentW = 0, contentH = 0;
  uint32_t row = 0, col = 0;
  bool mirror = false;  // every canvas row mirrored left to right afterwards
};

// False when the page is too small for the model's margins.
using FitFn = bool (*)(uint32_t w, uint32_t h, Fit &fit);

// The largest content of the page's proportions inside wmax x hmax.
void fit_box(uint32_t w, uint32_t h, uint32_t wmax, uint32_t hmax, Fit &fit) {
  // f is the content width at full height hmax. If it is under wmax the height is the limit,
  // otherwise the width is. In an 800 x 1000 box a 1000 x 2000 page becomes 500 x 1000, and a 2000
  // x 1000 page becomes 800 x 400. Both w and h must be nonzero.
  const float f = static_cast<float>(static_cast<double>(w) / static_cast<double>(h) * static_cast<double>(hmax));
  if (static_cast<float>(wmax) > f) {
    fit.contentW = static_cast<uint32_t>(f);
    fit.contentH = hmax;
  } else {
    fit.contentW = wmax;
    fit.contentH = static_cast<uint32_t>(static_cast<double>(h) / static_cast<double>(w) * static_cast<double>(wmax));
  }
}

// LM20 and M30: pages wider than the head are scaled to it; 24 rows of top margin.
bool fit_lm20(uint32_t w, uint32_t h, Fit &fit) {
  fit.canvasW = w > 2592 ? 2592 : w;
  fit.canvasH = w > 2592 ? static_cast<uint32_t>(static_cast<double>(h) / static_cast<double>(w) * 2592.0) : h;
  // With 24 rows or fewer nothing is left below the margin, and the unsigned subtraction that
  // follows could wrap.
  if (fit.canvasH <= 24) return false;
  fit.contentH = fit.canvasH - 24;
  // The content shrinks in width by the same ratio as in height, to keep its proportions. A 1001 x
  // 1000 page keeps a 1001 x 1000 canvas and gets 976 x 976 content at row 24, column 12.
  fit.contentW = static_cast<uint32_t>(static_cast<double>(fit.contentH) / static_cast<double>(fit.canvasH) *
                                       static_cast<double>(fit.canvasW));
  fit.row = 24;
  fit.col = (fit.canvasW - fit.contentW) >> 1;
  return true;
}

// Takes 207 rows off the page height, scales the rest and adds 24 rows of top margin on a fixed
// 1664-dot canvas. A 2480 x 3507 page gives hmax 3261 and canvas height 3285; the width is the
// limit, so the content is 1664 x 2353 at row 478, column 0.
bool fit_m20(uint32_t w, uint32_t h, Fit &fit) {
  if (h <= 207) return false;
  const auto hmax = static_cast<uint32_t>(static_cast<float>(h - 207) * 0.98841137f);
  fit.canvasW = 1664;
  fit.canvasH = hmax + 24;
  // Capping the box at the page's own width means a narrow page is not enlarged sideways.
  fit_box(w, h, std::min(w, 1664u), hmax, fit);
  fit.row = 24 + ((hmax - fit.contentH) >> 1);
  fit.col = (1664 - fit.contentW) >> 1;
  return true;
}

// Same layout as fit_m20 on a 2496-dot canvas, with another height rule: the scaled height is cut
// to a whole number and then loses 264 rows. A page of 3507 rows gives 3563 - 264 = 3299 canvas
// rows, 3275 of them for content.
bool fit_m21(uint32_t w, uint32_t h, Fit &fit) {
  // The sum is signed because short pages make it negative, which an unsigned type would turn into
  // a huge height. The smallest page that passes has 285 rows: 289 - 264 = 25.
  const int64_t canvas_h = static_cast<int64_t>(static_cast<double>(h) * 0.08466666666666667 * 12.0) - 264;
  if (canvas_h <= 24) return false;
  const auto hmax = static_cast<uint32_t>(canvas_h - 24);
  fit.canvasW = 2496;
  fit.canvasH = static_cast<uint32_t>(canvas_h);
  fit_box(w, h, std::min(w, 2496u), hmax, fit);
  fit.row = 24 + ((hmax - fit.contentH) >> 1);
  fit.col = (2496 - fit.contentW) >> 1;
  return true;
}

// M22: 171 rows of top margin, the image mirrored for its print head.
bool fit_m22(uint32_t w, uint32_t h, Fit &fit) {
  fit.canvasW = 1664;
  fit.canvasH = 171 + static_cast<uint32_t>(static_cast<float>(h) * 0.9754902f);
  fit.contentW = std::min(w, 1550u);
  // The height first follows the width's scaling and then gets the same 0.9754902 factor as the
  // canvas. For 2480 x 3507 the canvas has 171 + 3421 = 3592 rows, and the content is 1550 wide,
  // 2191 and then 2137 rows high, at column 57.
  const auto t = static_cast<uint32_t>(static_cast<double>(h) / static_cast<double>(w) * static_cast<double>(fit.contentW));
  fit.contentH = static_cast<uint32_t>(static_cast<float>(t) * 0.9754902f);
  fit.row = 171;
  fit.col = (1664 - fit.contentW) >> 1;
  fit.mirror = true;
  return true;
}

// M31: 79 columns narrower than the page, at most 1646.
bool fit_m31(uint32_t w, uint32_t h, Fit &fit) {
  // Below 80 dots, w - 79 would be zero or wrap round; 80 dots still leave a canvas of one column.
  if (w < 80) return false;
  fit.canvasW = std::min(w - 79, 1646u);
  fit.canvasH = h;
  // The canvas is at least 79 columns narrower than the page, so the width is the limit here and
  // the spare rows are shared above and below. A 1000 x 1500 page gives a 921-dot canvas and 1381
  // content rows starting at row 59.
  fit_box(w, h, fit.canvasW, h, fit);
  fit.row = (h - fit.contentH) >> 1;
  fit.col = (fit.canvasW - fit.contentW) >> 1;
  return true;
}

// The fitting of each zoom function of the model table.
FitFn fit_of(kelvo::Zoom zoom) {
  // Callers use the returned function without a null check, so a Zoom value added to the model
  // table needs a case here as well.
  switch (zoom) {
    case kelvo::Zoom::LM20:
    case kelvo::Zoom::M30: return fit_lm20;
    case kelvo::Zoom::M20: return fit_m20;
    case kelvo::Zoom::M21: return fit_m21;
    case kelvo::Zoom::M22: return fit_m22;
    case kelvo::Zoom::M31: return fit_m31;
  }
  return nullptr;
}

// The portable model of a number, or null.
const kelvo::Model *portable_model(uint32_t devType) {
  const kelvo::Model *model = kelvo::find_model(devType);
  return model != nullptr && model->portable != nullptr ? model : nullptr;
}

// The canvas of a fitted page, or null (sizes 0) when the page is too small or memory runs out.
uint8_t *zoom_to_model(FitFn fitFn, const uint8_t *source, uint32_t w, uint32_t h, uint32_t *outWidth,
                       uint32_t *outHeight) {
  // Cleared first, so that each null return below leaves both sizes at 0.
  if (outWidth != nullptr) *outWidth = 0;
  if (outHeight != nullptr) *outHeight = 0;
  Fit fit;
  if (source == nullptr || w == 0 || h == 0 || !fitFn(w, h, fit)) return nullptr;
  // The sizes are widened to 64 bits so that the canvas size and the row offsets below do not wrap
  // at 32 bits.
  const uint64_t cw = fit.canvasW, ch = fit.canvasH;
  // The fitting keeps the content inside the canvas; a page where it would not is refused.
  if (fit.col + uint64_t{fit.contentW} > cw || fit.row + uint64_t{fit.contentH} > ch) return nullptr;
  // malloc may return null for 0 bytes, which would look like lack of memory, so an empty canvas
  // asks for one byte.
  auto *canvas = static_cast<uint8_t *>(std::malloc(cw * ch != 0 ? cw * ch : 1));
  if (canvas == nullptr) return nullptr;
  // 255 is paper, so whatever the content does not cover prints blank.
  std::memset(canvas, 255, cw * ch);
  // The page resized straight into its place: the bytes of bitmapZoom without a copy.
  const KVPicRegion src{const_cast<uint8_t *>(source), w, w, h};
  // The row step is the full canvas width while the region is only contentW wide, so the resize
  // writes the content block and leaves the margins as paper.
  const KVPicRegion dst{canvas + fit.row * cw + fit.col, cw, fit.contentW, fit.contentH};
  PicZoom_ThreeOrder0(&dst, &src);
  if (fit.mirror)
    for (uint64_t r = 0; r < ch; ++r) std::reverse(canvas + r * cw, canvas + (r + 1) * cw);
  if (outWidth != nullptr) *outWidth = fit.canvasW;
  if (outHeight != nullptr) *outHeight = fit.canvasH;
  return canvas;
}

using Buffer = kelvo::Block;

// Appends a built frame (none when the pack is empty) and releases it.
void append(DynamicArray *array, KVSendPack pack) {
  dynamic_array_push_more_data(array, pack.data, pack.length);
  freeSendPack(pack);
}

// Widens the canvas to a multiple of 8 columns with paper on the right; null when memory runs out.
Buffer padded_to_bytes(Buffer canvas, uint32_t width, uint32_t height, uint32_t padded) {
  // Takes over the canvas: it is handed back as it is when no padding is needed, and otherwise
  // released on return, also when the new block could not be had.
  if (padded == width) return canvas;
  Buffer wide = kelvo::malloc_block(static_cast<uint64_t>(padded) * height);
  if (!wide) return wide;
  std::memset(wide.get(), 255, static_cast<uint64_t>(padded) * height);
  for (uint64_t r = 0; r < height; ++r)
    std::memcpy(wide.get() + r * padded, canvas.get() + r * width, width);
  return wide;
}

}  // namespace

namespace kelvo::protocol {

// Asks the same fitting functions as the print job, so the two agree on what fits. The search for
// a limit to name in the message runs only after a page has failed.
std::string page_problem(uint32_t devType, int64_t width, int64_t height) {
  char why[160];
  const kelvo::Model *model = portable_model(devType);
  if (model == nullptr) {
    std::snprintf(why, sizeof why, "printer model %u is not a portable model", devType);
    return why;
  }
  const FitFn fits = fit_of(model->portable->zoom);
  // 2^24 dots bounds both sides, so the casts to 32 bits below lose nothing. It also serves as a
  // height that is tall enough for each model, which separates width problems from height
  // problems.
  constexpr int64_t kTallest = int64_t{1} << 24;
  if (width < 1 || height < 1 || width > kTallest || height > kTallest) {
    std::snprintf(why, sizeof why, "page size %lldx%lld out of range", static_cast<long long>(width),
                  static_cast<long long>(height));
    return why;
  }
  const auto w = static_cast<uint32_t>(width);
  Fit fit;
  if (fits(w, static_cast<uint32_t>(height), fit)) return {};
  // If even the tallest page fails, the width is to blame. Among these fittings only fit_m31
  // refuses by width: a page 50 dots wide counts up to the minimum of 80.
  if (!fits(w, static_cast<uint32_t>(kTallest), fit)) {
    uint32_t minimum = w;
    while (!fits(minimum, static_cast<uint32_t>(kTallest), fit)) ++minimum;
    std::snprintf(why, sizeof why, "a page %u dots wide is narrower than the %s's minimum width of %u dots", w,
                  model->ppd_name, minimum);
    return why;
  }
  // The fitting only gets easier with height: the smallest height that fits this width.
  uint32_t minimum = static_cast<uint32_t>(height);
  while (!fits(w, minimum, fit)) ++minimum;
  // The loop above ends because the width was already shown to fit at the tallest height. A
  // 100-row page for fit_m20 counts up to 208, the first height past its 207 rows.
  std::snprintf(why, sizeof why, "a page of %lld rows is shorter than the %s's minimum height of %u rows",
                static_cast<long long>(height), model->ppd_name, minimum);
  return why;
}

}  // namespace kelvo::protocol

// The caller frees the canvas. Like the other driveBitmapZoom functions it gives no reason for a
// refusal: null with both sizes 0 covers a bad argument, a page that is too small and lack of
// memory.
extern "C" uint8_t *driveBitmapZoomToLM20(const uint8_t *source, uint32_t width, uint32_t height,
                                          uint32_t *outWidth, uint32_t *outHeight) {
  return zoom_to_model(fit_lm20, source, width, height, outWidth, outHeight);
}
extern "C" uint8_t *driveBitmapZoomToM20(const uint8_t *source, uint32_t width, uint32_t height, uint32_t *outWidth,
                                         uint32_t *outHeight) {
  return zoom_to_model(fit_m20, source, width, height, outWidth, outHeight);
}
// Uses the LM20 fitting, as fit_of does for this model; the two have to stay the same.
extern "C" uint8_t *driveBitmapZoomToM30(const uint8_t *source, uint32_t width, uint32_t height, uint32_t *outWidth,
                                         uint32_t *outHeight) {
  return zoom_to_model(fit_lm20, source, width, height, outWidth, outHeight);
}
extern "C" uint8_t *driveBitmapZoomToM21(const uint8_t *source, uint32_t width, uint32_t height, uint32_t *outWidth,
                                         uint32_t *outHeight) {
  return zoom_to_model(fit_m21, source, width, height, outWidth, outHeight);
}
extern "C" uint8_t *driveBitmapZoomToM22(const uint8_t *source, uint32_t width, uint32_t height, uint32_t *outWidth,
                                         uint32_t *outHeight) {
  return zoom_to_model(fit_m22, source, width, height, outWidth, outHeight);
}
extern "C" uint8_t *driveBitmapZoomToM31(const uint8_t *source, uint32_t width, uint32_t height, uint32_t *outWidth,
                                         uint32_t *outHeight) {
  return zoom_to_model(fit_m31, source, width, height, outWidth, outHeight);
}

// Mind the argument order: rotation comes before algorithm here, but after it in
// image_data_from_grey.
extern "C" uint8_t *driveGetDataFromGrayImage(const uint8_t *gray, uint32_t width, uint32_t height, uint16_t rotation,
                                              uint32_t algorithm) {
  if (gray == nullptr || width == 0 || height == 0) return nullptr;
  return kelvo::protocol::image_data_from_grey(gray, width, height, algorithm, 0, rotation);
}

extern "C" uint8_t *driveGetDataFromRGBAImage(const uint8_t *rgba, uint32_t width, uint32_t height,
                                              uint16_t rotation) {
  if (rgba == nullptr || width == 0 || height == 0) return nullptr;
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  Buffer argb = kelvo::malloc_block(pixels * 4);
  if (!argb) return nullptr;
  for (uint64_t i = 0; i < pixels; ++i) {
    const uint8_t *p = rgba + i * 4;
    uint8_t *q = argb.get() + i * 4;
    // Moves alpha to the front, the byte order handed to getImageData: 10, 20, 30, 40 becomes 40,
    // 10, 20, 30. The work is done in a new block because the source is const.
    q[0] = p[3];
    q[1] = p[0];
    q[2] = p[1];
    q[3] = p[2];
  }
  return getImageData(argb.get(), width, height, width, height, 5, 0, rotation);
}

// Runs the transfer twice, once to count and once to fill. The caller owns the returned pack.
extern "C" KVSendPack driveGetPrintDataFromHex(const uint8_t *bits, uint32_t width, uint32_t height) {
  if (bits == nullptr) return kvGetEmptyProtocolPack();
  // Both passes go through this one lambda so that their arguments cannot differ; the size from
  // the first has to match the bytes of the second.
  auto transfer = [&](uint32_t *size) {
    return ODMPrinterType == 163 ? getAllImageData(bits, width, height, 0, 0, 1, 0, 0, size)
                                 : getAllCompressImagePart(bits, width, height, 0, 0, 1, size);
  };
  uint32_t size = 0;
  KVSendPack pack = transfer(&size);
  // Size still 0 means the counting pass produced nothing, and its pack is returned as the result.
  // In the plain transfer the counting pack is the empty one, so overwriting it loses nothing.
  if (size != 0) pack = transfer(&size);
  return pack;
}

// Collects the frames in sending order: speed or silent mode, darkness, image, feed. The caller
// owns the array; a page that cannot be fitted or converted gives null, not a partial job.
extern "C" DynamicArray *getKVProtocolPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings,
                                                uint32_t devType) {
  const kelvo::Model *model = portable_model(devType);
  if (page == nullptr || settings == nullptr || model == nullptr ||
      !kelvo::protocol::page_problem(devType, width, height).empty())
    return nullptr;
  const kelvo::PortableModel &portable = *model->portable;
  DynamicArray *array = dynamic_array_init(2);
  if (array == nullptr) return nullptr;
  // These two set process-wide state that the frame builders read, so they must come before the
  // first frame, and two jobs must not run in one process at the same time.
  setODMType(portable.variant);
  setMaxDataLengthOnePackage(portable.package_size);

  // This model gets the silent-mode command in place of the speed command.
  append(array, devType != kelvo::model::kM22 ? setPrinterPrintSpeedData(static_cast<uint8_t>(settings->printSpeed))
                             : setPrinterPrintSilentModelData(static_cast<uint8_t>(settings->silentPrint)));
  char darkness[256];
  // The second field is fixed at 8. A darkness of 5 makes the text "5,8", which becomes the
  // payload 3, 5, 8.
  std::snprintf(darkness, sizeof darkness, "%ld,8", static_cast<long>(settings->darkness));
  append(array, setPrinterPrintDarknessData(darkness));
  writeLogString("speed = %ld, density = %s", static_cast<long>(settings->printSpeed), darkness);
  writeLogString("w = %ld, h = %ld", static_cast<long>(width), static_cast<long>(height));

  uint32_t zoomW = 0, zoomH = 0;
  // A null canvas is not handled here: the steps below skip it, bits stays null, and the single
  // check after them frees the array.
  Buffer canvas(zoom_to_model(fit_of(portable.zoom), page, static_cast<uint32_t>(width), static_cast<uint32_t>(height), &zoomW,
                              &zoomH));
  writeLogString("zoomW = %ld, zoomH = %ld", static_cast<long>(zoomW), static_cast<long>(zoomH));
  if (canvas && zoomW % 8 != 0) {
    // The transfers send width / 8 bytes a row, so leftover columns would be lost without this. A
    // width of 1001 becomes 1008, or 126 bytes.
    const uint32_t padded = (zoomW + 7) / 8 * 8;
    canvas = padded_to_bytes(std::move(canvas), zoomW, zoomH, padded);
    zoomW = padded;
    writeLogString("final - zoomW = %ld, zoomH = %ld", static_cast<long>(zoomW), static_cast<long>(zoomH));
  }
  Buffer bits;
  if (canvas) {
    // Modes 9 and 11 choose their own conversion; other modes use the plain threshold, which must
    // be set before the conversion runs. It is process-wide and stays at 222 afterwards.
    const uint32_t algorithm = settings->printMode == 9 ? 6 : settings->printMode == 11 ? 10 : 0;
    if (algorithm == 0) setThreshold(222);
    bits.reset(driveGetDataFromGrayImage(canvas.get(), zoomW, zoomH, 0, algorithm));
  }
  // Frees the grey canvas before the image frames are built, so that the two are not in memory
  // together.
  canvas.reset();
  if (!bits) {
    // No canvas or no dots: the page cannot be sent.
    dynamic_array_free(array);
    return nullptr;
  }

  // Not passed through append, because the debug dump needs the bytes before the pack is released.
  KVSendPack image = driveGetPrintDataFromHex(bits.get(), zoomW, zoomH);
  dynamic_array_push_more_data(array, image.data, image.length);
  writeDebugData(image.data, image.length);
  freeSendPack(image);

  // The text must be a mode of 1 or 2, a comma and a distance. Otherwise the pack is empty and the
  // job gets no feed frame.
  append(array, setPrinterPrintFeedData(portable.feed_text));
  writeLogString("array.size = %d,array.capacity = %d", array->size, array->capacity);
  init_library();
  return array;
}
