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
/* 1 when every one of the width grey bytes is 253 or more; 0 for a null row (of width above 0). */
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
   the caller's. A radius above 65535 is refused (status 1), as by KVImageSharpenNormal. */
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

KELVO_END_DECLS

#endif
