// PNG and JPEG files as the 4-byte pixels (A, R, G, B) the library's image senders take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo_device {

struct ArgbImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4: A, R, G, B
};

// False with a message when the file cannot be read or is neither PNG nor JPEG.
bool load_image(const std::string &path, ArgbImage &image, std::string &error);

}  // namespace kelvo_device
