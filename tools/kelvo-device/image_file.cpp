/*
 * Decodes a PNG or JPEG file into opaque A, R, G, B pixels. load_image opens the file, picks a
 * decoder from the leading bytes rather than the file name, and rewinds so that the decoder sees
 * those bytes again. Both decoders go through packed RGB, put an alpha of 255 in front of each
 * pixel, and refuse a side of zero or above kMaxSide. The file handle stays with load_image, so
 * the decoders release just their own library state.
 */
#include "image_file.h"

#include <png.h>
#include <setjmp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>

namespace kelvo_device {
namespace {

// At the limit the ARGB buffer takes 20000 * 20000 * 4 = 1,600,000,000 bytes.
constexpr uint32_t kMaxSide = 20000;  // larger than any label; keeps the pixel buffer bounded

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool load_png(FILE *f, ArgbImage &image, std::string &error) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&png, f)) {
    error = std::string("not a readable PNG: ") + png.message;
    return false;
  }
  if (png.width == 0 || png.height == 0 || png.width > kMaxSide || png.height > kMaxSide) {
    png_image_free(&png);
    error = "PNG size out of range";
    return false;
  }
  png.format = PNG_FORMAT_RGB;  // transparent pixels composed on white paper
  image.width = png.width;
  image.height = png.height;
  std::vector<uint8_t> rgb(static_cast<size_t>(png.width) * png.height * 3);
  png_color white{255, 255, 255};
  // The row stride of 0 means tightly packed rows, which is what the width * height * 3 size of
  // rgb relies on.
  if (!png_image_finish_read(&png, &white, rgb.data(), 0, nullptr)) {
    error = std::string("damaged PNG: ") + png.message;
    png_image_free(&png);
    return false;
  }
  image.pixels.resize(static_cast<size_t>(png.width) * png.height * 4);
  for (size_t i = 0, n = rgb.size() / 3; i < n; ++i) {
    image.pixels[4 * i] = 255;
    std::memcpy(&image.pixels[4 * i + 1], &rgb[3 * i], 3);
  }
  return true;
}

struct JpegError {
  // Must stay the first member: jpeg_fail casts the jpeg_error_mgr pointer back to JpegError.
  jpeg_error_mgr base;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not allow error_exit to return, so this keeps the message and jumps back to the
// setjmp in load_jpeg.
void jpeg_fail(j_common_ptr info) {
  JpegError *e = reinterpret_cast<JpegError *>(info->err);
  (*info->err->format_message)(info, e->message);
  longjmp(e->jump, 1);
}

bool load_jpeg(FILE *f, ArgbImage &image, std::string &error) {
  jpeg_decompress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpeg_fail;
  // Declared ahead of setjmp so that the jump back does not leave its scope and skip the
  // destructor.
  std::vector<uint8_t> row;
  if (setjmp(err.jump)) {
    error = std::string("damaged JPEG: ") + err.message;
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  // Has to be set after the header is read and before decompression starts; output_width and
  // output_height are valid only after the start.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_width == 0 || info.output_height == 0 || info.output_width > kMaxSide ||
      info.output_height > kMaxSide) {
    jpeg_destroy_decompress(&info);
    error = "JPEG size out of range";
    return false;
  }
  image.width = info.output_width;
  image.height = info.output_height;
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
  row.resize(static_cast<size_t>(image.width) * 3);
  while (info.output_scanline < info.output_height) {
    const uint32_t y = info.output_scanline;
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
    uint8_t *out = image.pixels.data() + static_cast<size_t>(y) * image.width * 4;
    for (uint32_t x = 0; x < image.width; ++x) {
      out[4 * x] = 255;
      std::memcpy(out + 4 * x + 1, row.data() + 3 * x, 3);
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

bool load_image(const std::string &path, ArgbImage &image, std::string &error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t magic[8] = {};
  const size_t n = std::fread(magic, 1, sizeof magic, f.get());
  std::rewind(f.get());
  bool ok = false;
  if (n == 8 && png_sig_cmp(magic, 0, 8) == 0)
    ok = load_png(f.get(), image, error);
  else if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
    ok = load_jpeg(f.get(), image, error);
  else
    error = "not a PNG or JPEG image";
  if (!ok) error = path + ": " + error;
  return ok;
}

}  // namespace kelvo_device
