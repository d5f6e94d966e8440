// Writes a decoded page as a palette PNG: white paper, black and red dots.
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decoders.h"

namespace kelvo::inspect {

namespace {

// The rows through libpng; false when libpng fails.
bool encode(FILE *file, const uint8_t *canvas, uint64_t w, uint64_t h) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Indexed by the Ink bits; a dot of both colours shows black, printed over the red.
  png_color palette[4] = {{255, 255, 255}, {0, 0, 0}, {220, 0, 0}, {0, 0, 0}};
  png_set_PLTE(png, info, palette, 4);
  png_write_info(png, info);
  for (uint64_t y = 0; y < h; ++y) png_write_row(png, canvas + y * w);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool write_png(const std::string &path, const Page &page, std::string &error) {
  uint64_t w = 0, h = 0;
  const std::vector<uint8_t> canvas = page.render(w, h);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
    error = "the page is empty or too large to draw";
    return false;
  }
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  const bool encoded = encode(file, canvas.data(), w, h);
  const bool closed = std::fclose(file) == 0;
  if (!encoded) error = "libpng failed";
  else if (!closed) error = std::strerror(errno);
  return encoded && closed;
}

}  // namespace kelvo::inspect
