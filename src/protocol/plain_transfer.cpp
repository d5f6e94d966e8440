// Image start and end commands and the plain image transfer: dot rows sent unchanged in
// image-data packets, the page fitted to the printer's width.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/frame.h"
#include "protocol/state.h"

namespace kp = kelvo::protocol;
using namespace kelvo::protocol;

namespace {

// The size protocol: counting stores the size and returns nothing; filling hands the bytes over.
KVSendPack finish(const std::vector<uint8_t> &frames, uint32_t *size) {
  // The caller's value picks the mode, so it is read before the next line overwrites it: 0 asks
  // for the byte count alone, any other value asks for the bytes.
  const uint32_t counted = *size;
  *size = static_cast<uint32_t>(frames.size());
  if (counted == 0) return kvGetEmptyProtocolPack();
  return kp::to_pack(frames);
}

// Plain data frames; false when a frame cannot be built.
bool plain_data_frames(const uint8_t *rows, uint32_t rowBytes, uint32_t total, uint32_t budget,
                       std::vector<uint8_t> &out) {
  // A budget below the bias would wrap round in the unsigned subtraction that follows and look
  // huge, so it is refused here.
  if (rows == nullptr || rowBytes == 0 || budget < kDataRestBias) return false;
  // Rounding down to whole rows keeps a row from being split between packets. With 100-byte rows
  // and 1050 bytes left after the bias, a packet takes 10 rows, 1000 bytes.
  const uint32_t per = (budget - kDataRestBias) / rowBytes * rowBytes;
  if (per == 0) return false;  // the budget cannot hold one row
  // One buffer sized for the largest packet serves the whole loop; a shorter last packet uses only
  // its front part. With total 0 the loop does not run and the result is true with nothing
  // appended, which getAllImageData checks for.
  std::vector<uint8_t> payload(kDataHeader + (per < total ? per : total));
  uint32_t index = 0;
  // The counter has 64 bits because total may be close to the 32-bit limit, where adding per would
  // wrap and the loop would not end.
  for (uint64_t sent = 0; sent < total; sent += per, ++index) {
    const uint32_t n = total - sent < per ? static_cast<uint32_t>(total - sent) : per;
    uint8_t *h = payload.data();
    // The last argument is the packet's first row. The division is exact because sent grows by
    // per, a multiple of rowBytes.
    put_data_header(h, index, n, DataType::PlainRows, rowBytes, static_cast<uint32_t>(sent / rowBytes));
    std::memcpy(h + kDataHeader, rows + sent, n);
    // The payload length must fit its header field, so it is checked before the frame is built. On
    // false, frames already appended stay in out, and both callers then drop them.
    if (n + kDataHeader > kMaxField || !append_frame(out, print_header(print_cmd::kImageData, 0, n + kDataHeader), h))
      return false;
  }
  return true;
}

// The page cut or centred to maxBytes a row; empty when it already has that width.
std::vector<uint8_t> fit_page(const uint8_t *page, uint32_t pageBytes, uint32_t maxBytes, uint32_t height,
                              uint32_t width, uint32_t maxDots) {
  std::vector<uint8_t> fitted;
  // An empty result tells getAllImageData to read the page in place, which saves a copy.
  if (width == maxDots) return fitted;
  fitted.assign(static_cast<size_t>(maxBytes) * height, 0);
  // A wider page keeps the left maxBytes of each row. A narrower one is centred by whole bytes: 40
  // bytes in 48 start at byte 4, and 41 in 48 start at byte 3, with the odd spare byte on the
  // right.
  const uint32_t copy = width > maxDots ? maxBytes : pageBytes;
  const uint32_t offset = width > maxDots ? 0 : (maxBytes - pageBytes) / 2;
  for (uint32_t r = 0; r < height; ++r)
    std::memcpy(fitted.data() + static_cast<size_t>(r) * maxBytes + offset, page + static_cast<size_t>(r) * pageBytes,
                copy);
  return fitted;
}

}  // namespace

// The payload has seven bytes, the length the stream reader insists on. An option1 other than 0, 1
// or 3 and an option3 above 1 are sent as 0, while option2 goes out as given.
extern "C" KVSendPack getSendImageStartData(uint32_t width, uint32_t height, uint8_t option1, uint8_t option2,
                                            uint8_t option3) {
  uint8_t payload[7];
  put_u16(payload, width);
  put_u16(payload + 2, height);
  payload[4] = option1 == 0 || option1 == 1 || option1 == 3 ? option1 : 0;
  payload[5] = option2;
  payload[6] = option3 <= 1 ? option3 : 0;
  return kvGetProtocolPack(print_header(print_cmd::kImageStart, 1, sizeof payload), payload);
}

// Only the encrypted variant sends the two values; for the others the command has no payload and
// both are ignored. endValue1 goes low byte first, so 0x1234 is sent as 0x34, 0x12.
extern "C" KVSendPack getSendImageEndData(uint16_t endValue1, uint8_t endValue2) {
  if (ODMPrinterType != kelvo::variant::kEncrypted)
    return kvGetProtocolPack(print_header(print_cmd::kImageEnd, 1, 0), nullptr);
  const uint8_t payload[9] = {0x01, 0x02, 0x00, static_cast<uint8_t>(endValue1), static_cast<uint8_t>(endValue1 >> 8),
                              0x02, 0x01, 0x00, endValue2};
  return kvGetProtocolPack(print_header(print_cmd::kImageEnd, 1, sizeof payload), payload);
}

// Meant to be called twice with the same arguments, first with *size 0 to learn the size, then
// with that size to get the bytes. On failure *size keeps the caller's value.
extern "C" KVSendPack getSendImageData(const uint8_t *rows, uint32_t rowBytes, uint32_t total, uint32_t budget,
                                       uint32_t *size) {
  if (size == nullptr) return kvGetEmptyProtocolPack();
  try {
    std::vector<uint8_t> frames;
    if (!plain_data_frames(rows, rowBytes, total, budget, frames)) return kvGetEmptyProtocolPack();
    return finish(frames, size);
  } catch (...) {
    return kvGetEmptyProtocolPack();
  }
}

extern "C" KVSendPack getAllImageData(const uint8_t *page, uint32_t width, uint32_t height, uint8_t option1,
                                      uint8_t option2, uint8_t option3, uint16_t endValue1, uint8_t endValue2,
                                      uint32_t *size) {
  if (page == nullptr || size == nullptr) return kvGetEmptyProtocolPack();
  try {
    const uint32_t maxDots = getMaxWidthDot_l();
    const uint32_t maxBytes = maxDots / 8, pageBytes = width / 8;
    // Only whole bytes of a row are sent, also when the width is not a multiple of 8.
    const uint64_t total = static_cast<uint64_t>(maxBytes) * height;
    // plain_data_frames takes a 32-bit total, so a larger page is refused before the cast below
    // can cut it. maxBytes is 0 when the maximum width is under 8 dots.
    if (maxBytes == 0 || total == 0 || total > 0xFFFFFFFFu) return kvGetEmptyProtocolPack();
    const std::vector<uint8_t> fitted = fit_page(page, pageBytes, maxBytes, height, width, maxDots);
    // rows may point into fitted, which therefore has to live until the data frames are built.
    const uint8_t *rows = fitted.empty() ? page : fitted.data();

    std::vector<uint8_t> data;
    if (!plain_data_frames(rows, maxBytes, static_cast<uint32_t>(total), packet_budget(), data) || data.empty())
      return kvGetEmptyProtocolPack();
    // The start command declares the printer's width, not the page's, because the rows were fitted
    // to it.
    const KVSendPack start = getSendImageStartData(maxDots, height, option1, option2, option3);
    const KVSendPack end = getSendImageEndData(endValue1, endValue2);
    std::vector<uint8_t> frames;
    // If either command could not be built, frames stays empty. Control still reaches the two
    // releases below, and the empty check after them turns this into the empty pack.
    if (start.data != nullptr && end.data != nullptr) {
      frames.reserve(start.length + data.size() + end.length);
      frames.insert(frames.end(), start.data, start.data + start.length);
      frames.insert(frames.end(), data.begin(), data.end());
      frames.insert(frames.end(), end.data, end.data + end.length);
      if (*size != 0) {
        kvPrintf("-->>1.%d\n", static_cast<int>(start.length));
        kvPrintf("-->>2.%d\n", static_cast<int>(data.size()));
        kvPrintf("-->>3.%d\n", static_cast<int>(end.length));
      }
    }
    freeSendPack(start);
    freeSendPack(end);
    if (frames.empty()) return kvGetEmptyProtocolPack();
    return finish(frames, size);
  } catch (...) {
    return kvGetEmptyProtocolPack();
  }
}
