// Image to printer data from a grey page, for the print job: the conversions of getImageData on a
// page whose four bytes a pixel would all be the grey value, without building that page.
#pragma once

#include <cstdint>

namespace kelvo::protocol {

// The dot page getImageData gives for the four-byte expansion of gray (caller frees), or null on
// the same conditions and when memory runs out.
uint8_t *image_data_from_grey(const uint8_t *gray, uint32_t width, uint32_t height, uint32_t algorithm,
                              uint8_t invert, uint16_t rotation);

}  // namespace kelvo::protocol
