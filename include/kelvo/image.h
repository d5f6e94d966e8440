/* Image record, settings and the grey-to-dot conversions. Plain C99.

   Planes are 8-bit: RGBA is 4 bytes a pixel (R, G, B, A), grey is 1 byte a pixel (0 black,
   255 white), rows top to bottom. The packed plane `bin` holds 8 pixels a byte in raster order,
   the first pixel in bit 7; a 1 bit is a printed dot.

   Status codes of the record operations: 0 success, 1 a missing or empty argument (null record,
   zero width or height, missing plane, or planes too large for 32-bit sizes), 2 out of memory. */
#ifndef KELVO_IMAGE_H
#define KELVO_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/common.h"

KELVO_BEGIN_DECLS

/* One image. The record and each plane are separate malloc'd blocks owned by the record; a NULL
   plane is absent. width * height * 4 must fit in 32 bits. */
typedef struct KVImage {
  uint32_t width;
  uint32_t height;
  uint8_t *rgba; /* width * height * 4 bytes */
  uint8_t *gray; /* width * height bytes */
  uint8_t *bin;  /* width * height / 8 bytes */
} KVImage;

/* Settings of one conversion, passed by value. */
typedef struct PrintSetting {
  float sharpenAmount;    /* unsharp-mask gain, 1.5 */
  uint16_t sharpenRadius; /* blur radius in pixels, 6 */
  uint32_t invert;        /* non-zero: packed bytes inverted last, 0 */
  uint8_t threshold;      /* grey below it is a dot, 128 */
} PrintSetting;

/* Algorithm flag word of getKVImageProcessingForCustom(). Of the method bits only the lowest set
   one counts; with none, plain thresholding at the setting's threshold. */
enum {
  KVImageAlgoCutImage = 0x00000001,
  KVImageAlgoSerpentine = 0x00000002,
  KVImageAlgoSharpenTattoo = 0x00000004,
  KVImageAlgoSharpenNormal = 0x00000008,
  KVImageAlgoJitter = 0x00000010,
  KVImageAlgoContrastReduction = 0x00000400,
  KVImageAlgoTextDarken = 0x00040000,
  KVImageAlgoImageLighten = 0x00080000,
  KVImageAlgoFloydSteinberg = 0x00100000,
  KVImageAlgoAtkinson = 0x00200000,
  KVImageAlgoBurkes = 0x00400000,
  KVImageAlgoSierra = 0x00800000,
  KVImageAlgoJarvisJudiceNinke = 0x01000000,
  KVImageAlgoOrderedBayer = 0x02000000,
  KVImageAlgoRandom = 0x04000000,
  KVImageAlgoTextDither = 0x40000000
};
/* Presets. */
#define KVImageAlgoText 0x00000000u
#define KVImageAlgoImage 0x00200012u
#define KVImageAlgoTextImageMixed 0x402C0013u

/* Stage records of the RGB print-data pipeline. A NULL `buffer` lets the pipeline allocate its
   own; a set one is the caller's and receives the stage's output. */
typedef struct RGBHistogramParam {
  uint8_t *buffer; /* width * height * 6 bytes */
  uint8_t tilesX;  /* 2 */
  uint8_t tilesY;  /* 2 */
  uint8_t bins;    /* 128 */
  uint8_t clipLimit; /* 5 */
} RGBHistogramParam;

typedef struct SingleColorDataParam {
  uint8_t *buffer; /* width * height grey bytes */
} SingleColorDataParam;

typedef struct SharpeningParam {
  uint8_t *buffer; /* width * height bytes */
  int8_t radius;   /* 2 */
  int8_t strength; /* 2 */
} SharpeningParam;

typedef struct HistogramParam {
  uint8_t *buffer; /* width * height bytes */
  uint8_t tilesX;  /* 2 */
  uint8_t tilesY;  /* 2 */
  uint8_t bins;    /* 128 */
  uint8_t clipLimit; /* 5 */
} HistogramParam;

typedef struct ErrDiffParam {
  uint32_t kernel;        /* 0 three-row kernel of weight 42, 1 Floyd-Steinberg; 0 */
  uint32_t bilevel;       /* 1 two levels, 0 sixteen levels; 1 */
  uint32_t autoThreshold; /* 1 threshold from the histogram; 1 */
} ErrDiffParam;

typedef struct PrintParam {
  uint8_t threshold; /* 128 */
  uint32_t invert;   /* 1 inverts every packed byte; 0 */
  uint32_t reverse;  /* 1 turns the result by 180 degrees; 0 */
} PrintParam;

/* Caller-owned RGBA previews (width * height * 4 bytes each) or NULL, by stage. */
typedef struct DebugParam {
  uint8_t *rgbHistogram;  /* colour image after histogram equalisation */
  uint8_t *gray;          /* grey image */
  uint8_t *sharpened;     /* sharpened image */
  uint8_t *grayHistogram; /* grey image after histogram equalisation */
  uint8_t *errDiff;       /* error-diffused image */
  uint8_t *dots;          /* final dots */
} DebugParam;

/* --- Records --- */

/* New record with its own copy of width * height * 4 bytes of rgba; NULL when rgba is NULL, a size
   is 0, the planes would not fit 32-bit sizes, or memory runs out. Release with freeKVImageData()
   and free(). */
KELVO_API KVImage *creatKVImageWithRGBAData(const uint8_t *rgba, uint32_t width, uint32_t height);
/* New record with no planes; NULL when a size is 0, too large, or memory runs out. */
KELVO_API KVImage *creatKVImage(uint32_t width, uint32_t height);
/* New record with its own copy of every plane present; NULL on a bad record or out of memory. */
KELVO_API KVImage *deepCopyKVImage(const KVImage *image);
/* Releases the planes and sets them NULL; the record stays. NULL is ignored. */
KELVO_API void freeKVImageData(KVImage *image);
/* Releases the planes of count contiguous records, then the array itself. NULL is ignored. */
KELVO_API void freeKVImageDataArray(KVImage *array, uint32_t count);
KELVO_API PrintSetting creatDefaultPrintSetting(void);
/* Widens to the next multiple of 8 with white (opaque) pixels added at the right. */
KELVO_API uint32_t fixKVImageWidthTo8Multiple(KVImage *image);
/* Packs gray into a new bin plane: a bit for every pixel below setting.threshold. Needs a width
   that is a multiple of 8. */
KELVO_API uint32_t KVImageGray2BinByte(KVImage *image, PrintSetting setting);
/* Inverts every byte of bin. */
KELVO_API uint32_t KVImageInvertColors(KVImage *image);
/* RGBA preview: kind 1 reads RGB (3 bytes a pixel), any other kind grey. */
KELVO_API void outputDebugData(const uint8_t *source, uint8_t *destination, uint32_t width, uint32_t height,
                               int32_t kind);

KELVO_API RGBHistogramParam creatDefaultRGBHistogramParam(void);
KELVO_API SingleColorDataParam creatDefaultSingleColorDataParam(void);
KELVO_API SharpeningParam creatDefaultSharpeningParam(void);
KELVO_API HistogramParam creatDefaultHistogramParam(void);
KELVO_API ErrDiffParam creatDefaultErrDiffParam(void);
KELVO_API PrintParam creatDefaultPrintParam(void);
KELVO_API DebugParam creatDefaultDebugParam(void);

/* --- Analysis --- */

/* Replaces gray with R*0.2989 + G*0.587 + B*0.114 of rgba, truncated. */
KELVO_API uint32_t KVImageConvertRGBA2Gray(KVImage *image);
/* 1 when the band's grey histogram looks like text, 0 for a picture or a bad band. */
KELVO_API uint32_t KVImageIsText(const KVImage *band);
/* 1 when every one of the width grey bytes is 253 or more. */
KELVO_API uint32_t isWhiteLine(const uint8_t *row, uint32_t width);
/* Cuts the image into alternating white and content bands (grey planes only); *count receives the
   number. NULL (and *count 0) on a bad image or out of memory. Release with
   freeKVImageDataArray(). */
KELVO_API KVImage *KVImageCutImage(const KVImage *image, uint32_t *count);

/* --- Dithers: the band's grey plane becomes 0 (dot) or 255 (paper) in place --- */

/* Scan mode 0 left to right, 1 serpentine, other right to left; a non-zero jitter reseeds the
   dithers' process-wide generator from the clock and moves each threshold within [-10, +10).
   Status 2 leaves the band unchanged. */
KELVO_API uint32_t KVImageFloydSteinbergDither(KVImage *band, uint32_t scanMode, uint32_t jitter);
KELVO_API uint32_t KVImageBurkesDither(KVImage *band, uint32_t scanMode, uint32_t jitter);
KELVO_API uint32_t KVImageSierraDither(KVImage *band, uint32_t scanMode, uint32_t jitter);
KELVO_API uint32_t KVImageJarvisJudiceNinkeDither(KVImage *band, uint32_t scanMode, uint32_t jitter);
KELVO_API uint32_t KVImageAtkinsonDither(KVImage *band, int32_t scanMode, int32_t jitter);
KELVO_API uint32_t KVImageOrderedBayerDither(KVImage *band, uint32_t scanMode, uint32_t jitter);
KELVO_API uint32_t KVImageRandomDither(KVImage *band, uint32_t scanMode, uint32_t jitter);
/* 255 where grey >= threshold, else 0. */
KELVO_API uint32_t KVImageThresholding(KVImage *band, uint8_t threshold);
/* Integer Stucki diffusion with threshold 130, for text bands. */
KELVO_API uint32_t KVImageTextImageDither(KVImage *band);

/* --- Tone steps, in place on the grey plane --- */

KELVO_API uint32_t KVImageSharpenTattoo(KVImage *band);
KELVO_API uint32_t KVImageBrightnessIncrease(KVImage *band);
KELVO_API uint32_t KVImageBrightnessReduce(KVImage *band);
KELVO_API uint32_t KVImageBrightnessContrastReduction(KVImage *band);
KELVO_API uint32_t KVImageSharpenNormal(KVImage *band, int32_t radius, float amount);
/* Separable Gaussian blur of width * height grey bytes; source and destination are distinct and
   the caller's. */
KELVO_API uint32_t gaussianBlur(const uint8_t *source, uint8_t *destination, int32_t width, int32_t height,
                                uint32_t radius);

/* --- Conversions --- */

/* Runs the image through bands, tone steps, dithering and packing as the flag word says. On
   success gray holds the 0/255 image, bin the dots, and width may have grown to a multiple of 8. */
KELVO_API uint32_t getKVImageProcessingForCustom(KVImage *image, uint32_t flags, PrintSetting setting);
KELVO_API uint32_t getKVImageProcessingForA4(KVImage *image, PrintSetting setting);
KELVO_API uint32_t getKVImageProcessingForA4Tattoo(KVImage *image, PrintSetting setting);

/* --- Scaling --- */

/* View of an 8-bit grey image: the pixel at column x, row y is data[y * stride + x]. */
typedef struct KVPicRegion {
  uint8_t *data;
  uint64_t stride;
  uint64_t width;
  uint64_t height;
} KVPicRegion;

/* Cubic-convolution resize of a grey image (rows of exactly the source width) into a new image of
   targetWidth * targetHeight bytes (free()). Every result pixel is lightened by 15 levels; white
   stays 255. With any size 0 the new image stays all zeros. NULL when memory runs out. */
KELVO_API uint8_t *bitmapZoom(const uint8_t *source, uint32_t sourceWidth, uint32_t sourceHeight,
                              uint32_t targetWidth, uint32_t targetHeight);
/* Fills every pixel of dst from src; the number of target rows written, 0 when a size is 0. */
KELVO_API uint64_t PicZoom_ThreeOrder0(const KVPicRegion *dst, const KVPicRegion *src);
/* Writes to *pixel the source interpolated at (x, y) over its 4 x 4 neighbourhood. */
KELVO_API void ThreeOrder0(const KVPicRegion *src, uint8_t *pixel, float x, float y);
/* The byte at (x, y), which must lie inside the view. */
KELVO_API uint8_t Pixels(const KVPicRegion *view, uint64_t x, uint64_t y);
/* The byte at (x, y), or 255 (paper) outside the view. */
KELVO_API uint8_t Pixels_Bound(const KVPicRegion *view, int64_t x, int64_t y);
/* Cubic-convolution kernel weight (parameter -1) at distance t. */
KELVO_API double SinXDivX(double t);
/* Bilinear resize of RGBA (4 bytes a pixel) into a caller-owned target of
   targetWidth * targetHeight * 4 bytes. Nothing is written for a null buffer or a size below 1. */
KELVO_API void scale_image(const uint8_t *source, int32_t sourceWidth, int32_t sourceHeight, uint8_t *target,
                           int32_t targetWidth, int32_t targetHeight);
/* Bicubic resize of RGBA into a caller-owned target, as scale_image. */
KELVO_API void bicubic_scale_image(const uint8_t *source, uint32_t sourceWidth, uint32_t sourceHeight,
                                   uint8_t *target, uint32_t targetWidth, uint32_t targetHeight);
/* Bicubic kernel weight (parameter -0.5) at distance t >= 0. */
KELVO_API float cubic_interpolate(float t);

/* --- Single-colour conversions of A, R, G, B pages (4 bytes a pixel, rows top to bottom) --- */

/* A stays; R = G = B = trunc(R * 0.3 + G * 0.59 + B * 0.11) in double precision. source and
   destination may be the same buffer. */
KELVO_API void gray(const uint8_t *source, int32_t width, int32_t height, uint8_t *destination);
/* Floyd-Steinberg to black (A 255, R = G = B = 0) and white (all 255), each decision noisy through
   rand(). Each neighbour is read from source and written to destination; pass one buffer for both
   so the errors accumulate. */
KELVO_API void dither(const uint8_t *source, uint32_t width, uint32_t height, uint8_t *destination);
/* 1 when the colour is taken as white, 0 black; draws one rand() value. */
KELVO_API int32_t getNearstColor(uint8_t c1, uint8_t c2, uint8_t c3);
/* The pixel at (row, column) with trunc(error * factor) added to R, G and B (each clamped to
   0...255), packed as B << 24 | G << 16 | R << 8 | A; 0xFFFFFFFF outside the image. */
KELVO_API uint32_t getPixel(const uint8_t *image, int32_t width, int32_t height, int32_t row, int32_t column,
                            int32_t error, float factor);
/* Writes a value packed as getPixel() gives it; nothing outside the image. */
KELVO_API void setPixel(uint8_t *image, int32_t width, int32_t height, int32_t row, int32_t column, uint32_t value);
/* ORs a dot for every pixel whose R byte is at most threshold into bits, rows of (width + 7) / 8
   bytes (the caller's, zeroed). Returns the bytes per row, or 0 (nothing touched) for an empty
   page. */
KELVO_API uint32_t grayRGBA2SingleColor(const uint8_t *source, uint32_t width, uint32_t height, uint8_t *bits,
                                        uint8_t threshold);

/* --- Grey pages to dots by print mode (1 byte a pixel; 0 black, 255 white) ---
   The int32_t results are 0 on success and -1 for a NULL buffer, a negative size or out of memory.
   Print modes with a meaning: 5, 7 (text), 8 (tattoo), 11; any other takes the general path. */

/* grey = trunc(R * 0.3 + G * 0.59 + B * 0.11) of each A, R, G, B pixel, in double precision. */
KELVO_API void argb2SingleGray(const uint8_t *source, int32_t width, int32_t height, uint8_t *grey);
/* Whole page to 0/255 in place: text pages in one piece, picture pages as runs of white rows (set
   to 255) and content rows, each run by kv_img2bin(). The first failure ends the work. */
KELVO_API int32_t kv_cq_img2bin(uint8_t *grey, int32_t width, int32_t height, uint32_t mode);
/* 1 when the page's histogram looks like text, 0 a picture, -1 for a NULL buffer. */
KELVO_API int32_t isText(const uint8_t *grey, int32_t width, int32_t height);
/* One run to 0/255 in place: a tone table and a dither chosen by the mode and a text test. */
KELVO_API int32_t kv_img2bin(uint8_t *grey, int32_t width, int32_t height, uint32_t mode);
/* Integer Stucki diffusion at threshold 130, in place. */
KELVO_API int32_t kv_imgdiff(uint8_t *grey, int32_t width, int32_t height);
/* dither() of the grey page as A, R, G, B pixels, in place; the page is unchanged on -1. */
KELVO_API int32_t kv_cq_dither(uint8_t *grey, int32_t width, int32_t height);
/* Packs a 0/255 page into rows of width / 8 bytes (the byte is the sum over k of
   (255 - p_k) & (0x80 >> k)). Returns a malloc'd buffer of width * height / 8 bytes that the caller
   releases with free(), and its size in *length; NULL (and *length 0) for a NULL or empty page or
   out of memory. */
KELVO_API uint8_t *kv_BinImg2PrinterData(const uint8_t *grey, int32_t width, int32_t height, uint32_t *length);

/* --- Print data from 24-bit RGB (3 bytes a pixel, R, G, B) --- */

/* Runs the stages whose records are given (colour equalisation, grey, sharpening, grey
   equalisation, error diffusion) and ORs the dots of the last image, below print->threshold, into
   bits (width * height / 8 bytes, zeroed by the caller); then inverts and turns them as print
   says (defaults without it). A NULL record leaves its stage out; the grey stage always runs.
   Returns 1 when done, 0 for a NULL rgb or bits, a width that is not a multiple of 8, or out of
   memory (nothing written then). */
KELVO_API uint32_t rgb2PrintData(const uint8_t *rgb, uint8_t *bits, uint32_t width, uint32_t height,
                                 RGBHistogramParam *rgbHistogram, SingleColorDataParam *singleColor,
                                 SharpeningParam *sharpen, HistogramParam *histogram, ErrDiffParam *errDiff,
                                 PrintParam *print, DebugParam *debug);
/* Equalises R, G and B apart: buffer (width * height * 6 bytes) receives the interleaved result in
   its first half and the three channel planes after it. */
KELVO_API void rgbHeightenHistogram(const uint8_t *rgb, uint8_t *buffer, uint32_t width, uint32_t height,
                                    uint8_t tilesX, uint8_t tilesY, uint8_t bins, uint8_t clipLimit);
/* _CLAHE() of the source into the destination (the same plane allowed), with region counts moved
   to divisors of the size and the image's own extremes; a refused equalisation copies the source. */
KELVO_API void imageHeightenHistogram(const uint8_t *source, uint8_t *destination, uint32_t width, uint32_t height,
                                      uint8_t tilesX, uint8_t tilesY, uint8_t bins, uint8_t clipLimit);
/* trunc(R * 0.2989 + G * 0.587 + B * 0.114) in single precision; returns width * height. */
KELVO_API uint32_t rgb2Gray(const uint8_t *rgb, uint8_t *gray, uint32_t width, uint32_t height);
/* p * (s + 1) - (S * s) / (4r^2 + 4r) with S the sum of the (2r + 1)^2 - 1 neighbours (edge pixels
   repeat outside the image), clamped. A radius below 1 copies the image. */
KELVO_API void sharpening(const uint8_t *source, uint8_t *destination, uint32_t width, uint32_t height,
                          int8_t radius, int8_t strength);
/* Otsu's threshold of the histogram, single precision; 0 when every split has an empty class. */
KELVO_API uint8_t getBestThreshold(const uint8_t *gray, uint32_t width, uint32_t height);
/* In-place error diffusion: kernel 1 Floyd-Steinberg (/16), 0 Stucki (/42); bilevel 1 two levels
   at threshold (0 means 127), 0 sixteen levels. Other values do nothing. Shares truncate toward
   zero and never reach column 0. */
KELVO_API void errDiffImg(uint8_t *gray, uint32_t width, uint32_t height, uint32_t kernel, uint32_t bilevel,
                          uint8_t threshold);
/* Settles *pixel to 0 (at most threshold) or 255 and returns its error. */
KELVO_API int16_t getBinDiffFromErrDiff(uint8_t *pixel, uint8_t threshold);
/* Clears the low four bits of *pixel and returns them. */
KELVO_API int16_t getGray16DiffFromErrDiff(uint8_t *pixel);
/* The error of pixel (x, y) spread with Floyd-Steinberg (m2) or Stucki (m3) weights. */
KELVO_API void m2errDiff(uint8_t *gray, uint32_t width, uint32_t height, uint32_t x, uint32_t y, int16_t error);
KELVO_API void m3errDiff(uint8_t *gray, uint32_t width, uint32_t height, uint32_t x, uint32_t y, int16_t error);
/* gray(x, y) += (error * numerator) / denominator, clamped; no bounds check. */
KELVO_API void errDiffWritePixel(uint8_t *gray, uint32_t width, uint32_t x, uint32_t y, int16_t error,
                                 int32_t numerator, int32_t denominator);
/* ORs a bit for every pixel below threshold, 8 a byte in raster order across row ends: bits holds
   (width * height + 7) / 8 bytes. */
KELVO_API void gray2BinByte(const uint8_t *gray, uint8_t *bits, uint32_t width, uint32_t height, uint8_t threshold);
/* Complements length bytes. */
KELVO_API void invertColors(uint8_t *bits, uint32_t length);
/* The byte with its bit order reversed. */
KELVO_API uint8_t invertHex(uint8_t byte);
/* Reverses the order of length bytes and the bits of each: a 180-degree turn of a packed page. */
KELVO_API void invertDirection(uint8_t *bits, uint32_t length);
/* Every value v becomes (v & 0xF0) + 8, in place. */
KELVO_API void gray256ToGray16(uint8_t *gray, uint32_t width, uint32_t height);
/* Previews: RGB to RGBA (A 255), grey to R = G = B (3 bytes) and to RGBA (A 255). */
KELVO_API void rgb2RGBA(const uint8_t *rgb, uint8_t *rgba, uint32_t width, uint32_t height);
KELVO_API void singleColor2GrayRGB(const uint8_t *gray, uint8_t *rgb, uint32_t width, uint32_t height);
KELVO_API void singleColor2GrayRGBA(const uint8_t *gray, uint8_t *rgba, uint32_t width, uint32_t height);

/* --- Histogram equalisation and stand-alone grey filters --- */

/* Contrast-limited adaptive histogram equalisation of width * height grey bytes in place, with
   regionsX * regionsY regions and bins bins (0 means 128) between min and max; clipLimit 0 or
   below does not clip, exactly 1.0 returns at once. Returns 0, or with the image untouched:
   -1 a NULL image or regionsX > width, -2 regionsY > height, -3 width not a multiple of regionsX,
   -4 height not a multiple of regionsY, -6 min >= max, -7 fewer than 2 regions either way,
   -8 out of memory. Levels outside min ... max fall into the outer bins. */
KELVO_API int32_t _CLAHE(uint8_t *image, uint32_t width, uint32_t height, uint8_t min, uint8_t max, uint32_t regionsX,
                         uint32_t regionsY, uint32_t bins, float clipLimit);
/* Bin of every level: (v - min) / ((max - min) / bins + 1) within min ... max, the outer bins
   outside it. */
KELVO_API void MakeLut(uint8_t *table, uint8_t min, uint8_t max, uint32_t bins);
/* Histogram through table of one region of regionWidth x regionHeight pixels in rows of width. */
KELVO_API void MakeHistogram(const uint8_t *image, uint32_t width, uint32_t regionWidth, uint32_t regionHeight,
                             uint64_t *histogram, uint32_t bins, const uint8_t *table);
/* Clips every bin to limit and hands the excess out over the bins below it. */
KELVO_API void ClipHistogram(uint64_t *histogram, uint32_t bins, uint64_t limit);
/* The histogram to a mapping: trunc(min + running sum * (max - min) / pixels), capped at max. */
KELVO_API void MapHistogram(uint64_t *histogram, uint8_t min, uint8_t max, uint32_t bins, uint64_t pixels);
/* Bilinear blend of four mappings over a subWidth x subHeight block at image (rows of width). */
KELVO_API void Interpolate(uint8_t *image, uint32_t width, const uint64_t *mapLU, const uint64_t *mapRU,
                           const uint64_t *mapLB, const uint64_t *mapRB, uint32_t subWidth, uint32_t subHeight,
                           const uint8_t *table);
/* *a - *b of two bytes, for qsort(). */
KELVO_API int compare(const void *a, const void *b);
/* In place: an inner pixel below 50 whose 3 x 3 median exceeds it by more than 30, with at least
   5 of the 9 above 100, becomes 255; decisions read the image as it was. */
KELVO_API void tattooImageAlgo(uint8_t *grey, uint32_t width, uint32_t height);
/* Moves the 256 counts of levels along the gamma 1 / (1 + strength) (strength clamped to 0 ... 1)
   into output. */
KELVO_API void brighten_histogram(const uint8_t *levels, uint8_t *output, float strength);
/* In-place error diffusion with a random threshold of 230 ... 240 (225 on edges), serpentine
   after busy rows. Returns 0, or -1 for a NULL buffer, a negative height or out of memory. */
KELVO_API int32_t kv_imgdiff_random(uint8_t *grey, uint32_t width, int32_t height);

/* --- Older converters: colour to grey, grey to single colour ---
   Colour pixels: rows `stride` bytes apart, 3 bytes a pixel at 24 bits, 4 at 32; byte 2 is weighed
   as the first channel, byte 1 the second, byte 0 the third. Grey images: 1 byte a pixel, rows
   exactly width bytes apart. Single-colour images: 0 a dot, 255 paper, the grey image's geometry;
   packed single-colour rows are ((width + 31) / 32) * 4 bytes, bit 7 the leftmost pixel, a 0 bit a
   dot. Returned buffers are malloc'd: release them with free(). */

/* The 66 candidate channel weights (w1, w2, w3) in tenths, each triple summing to 1: w1 from 0 to 1
   (outer), w2 from 0 to 1 - w1 (inner), w3 = 1 - w1 - w2. */
KELVO_API extern const float kvWei[66][3];
/* Set to 1 by the first palette bitmap RGB2Gray converts; never cleared. */
KELVO_API extern uint8_t isExistMultiformat;

/* New array of a random permutation of 0 .. n - 1 (free()); reseeds rand() with time(). NULL when n
   is not positive or memory runs out. */
KELVO_API int32_t *GetRandArray(int32_t n);
/* Copies kvWei (66 * 3 floats) into destination and returns it. */
KELVO_API float *Wei(float *destination);
/* Contrast-preserving grey of a 24- or 32-bit image: weights chosen among kvWei so that colour
   differences of random pixel pairs survive as grey differences. grey receives rows * columns
   bytes. 1 on success (nothing to do for an empty image), 0 when memory runs out (grey untouched). */
KELVO_API uint8_t RealTimeRGB2gray(int32_t rows, int32_t columns, int32_t stride, const uint8_t *pixels,
                                   uint16_t bitsPerPixel, uint8_t *grey);
/* As RealTimeRGB2gray; grey pixels of 90 or 91 are lightened by trunc(255 * light). Returns 0. */
KELVO_API uint8_t RealTimeRGB2grayAddlight(int32_t rows, int32_t columns, int32_t stride, const uint8_t *pixels,
                                           uint16_t bitsPerPixel, uint8_t *grey, float light);
/* New grey image of width * height bytes from a bitmap of height rows of dataSize / height bytes.
   format 1, 2, 3: 1, 4, 8 bits a pixel through palette (4 bytes an entry, at most 256 entries;
   indices past paletteCount read as 0, 0, 0, 0); 5, 6: 24, 32 bits a pixel; any other format gives
   white. flag non-zero lightens every pixel by trunc(light * 255). NULL when a size is 0, the data
   are shorter than the format needs, paletteCount exceeds 256, or memory runs out. */
KELVO_API uint8_t *RGB2Gray(const uint8_t *data, uint64_t dataSize, const uint8_t *palette, uint32_t paletteCount,
                            uint64_t format, uint32_t width, uint32_t height, uint32_t flag, float light);
/* New single-colour image of size bytes, 255 where no method writes. mode -1 and 2 ordered dither
   (dispersed), 3 ordered dither (clustered), 4 error diffusion into packed rows, any other grey
   below 143 a dot. NULL when size is smaller than the mode writes (width * height, packed rows for
   mode 4) or memory runs out. */
KELVO_API uint8_t *Gray2SingleColor(const uint8_t *grey, uint64_t size, uint32_t width, uint32_t height,
                                    int32_t mode);
/* Write 0 for every dot into an output the caller filled with 255; return width * height, or 0
   (nothing written) when width or height is below 1. */
KELVO_API int64_t Gray2SingleColorTSC(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output);
KELVO_API int64_t BitmapDiffuse(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output);
KELVO_API int64_t BitmapFocuse(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output);
KELVO_API int64_t wartermarkBitmapDiffuse(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output);
/* Error diffusion into packed rows: 3/16 of a pixel's error to the right, 7/16, 5/16 and 1/16
   below-left, below and below-right. Bits past width in a row's last bytes are left alone. */
KELVO_API void BitmapErrorDisffusion(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output);
/* Error diffusion into packed rows with a kernel of kernelRows x kernelColumns integer weights
   (row 0 is the pixel's own row, column kernelColumns / 2 its column; only the entries right of the
   pixel count in row 0), each share weight / divisor of the error. */
KELVO_API void ErrorDisffusion(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output,
                               const int32_t *kernel, int32_t kernelRows, int32_t kernelColumns, double divisor);
/* Diffuses the low nibbles of grey in place, then packs it: with output prefilled with 0xFF every
   whole byte ends with 1 for a dot, a row's last incomplete byte with 0. Returns the packed row
   length, or 0 when width or height is below 1. */
KELVO_API int32_t BitmapNibbleDiffusePack(uint8_t *grey, int32_t width, int32_t height, uint8_t *output);
/* Serpentine Atkinson dither of width * height RGBA pixels into destination (R = G = B = 0 or 255,
   alpha copied). */
KELVO_API void atkinsonDither(const uint8_t *source, int32_t width, int32_t height, uint8_t *destination);

KELVO_END_DECLS

#endif
