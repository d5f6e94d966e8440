// Small helpers of the image tests: owned records, bands from literals, the private log directory.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image/image_handle.h"
#include "support/fixtures.h"
#include "kelvo/image.h"

namespace kvtest {

// Keeps the image library's log out of the system's log directory.
inline const bool kLogDirSet = !kelvo_test::private_log_dir().empty();

using ImagePtr = kelvo::image::Image;

// A record owning a copy of the grey pixels.
inline ImagePtr gray_image(uint32_t width, uint32_t height, const std::vector<uint8_t> &pixels) {
  ImagePtr image(creatKVImage(width, height));
  if (image) {
    image->gray = static_cast<uint8_t *>(std::malloc(pixels.size()));
    std::memcpy(image->gray, pixels.data(), pixels.size());
  }
  return image;
}

inline ImagePtr flat_image(uint32_t width, uint32_t height, uint8_t value) {
  return gray_image(width, height, std::vector<uint8_t>(size_t{width} * height, value));
}

inline std::vector<uint8_t> gray_of(const KVImage *image) {
  return std::vector<uint8_t>(image->gray, image->gray + size_t{image->width} * image->height);
}

inline std::vector<uint8_t> bin_of(const KVImage *image) {
  return std::vector<uint8_t>(image->bin, image->bin + size_t{image->width} * image->height / 8);
}

}  // namespace kvtest
