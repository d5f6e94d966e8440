// Downloads into the printer: a file of one of four types (group 2) and a custom-print image
// (group 8), each as a start packet, data packets of the printer's download size and an end packet.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/memory.h"
#include "devmgmt/devmgmt_internal.h"

namespace {

using namespace kelvo::devmgmt;

// One download in progress: the library's copy of the bytes and how far they were handed out.
struct Download {
  std::vector<uint8_t> data;
  uint32_t index = 0;       // bytes already handed out
  uint32_t startIndex = 0;  // added to every position field (file download only)
  uint32_t number = 0;      // number of the next data packet
};

// The frames of one kind of download.
struct DownloadKind {
  uint8_t cmd, dataSubCmd, endSubCmd;
  bool hasPosition;  // data packets carry the position after packet number and length
  uint32_t headerBytes() const { return hasPosition ? 8 : 4; }
};

constexpr DownloadKind kFileKind{group::kDownload, download_cmd::kData, download_cmd::kEnd, true};
constexpr DownloadKind kCustomKind{group::kCustom, custom_cmd::kDownloadData, custom_cmd::kDownloadEnd, false};

// Written by getStartDownFileData, getDownFileNextPackData and getDownFileEnd only.
Download fileDownload;
// Written by the three QD_ download builders only.
Download customDownload;

constexpr uint32_t kMaxName = 256;
constexpr uint16_t kImageFile = 4;

// File bytes of one data packet: the printer's download size, capped so the packet number, the
// length and the frame's own fields all hold it; 0 while no size is known.
uint32_t packet_bytes(const DownloadKind &kind) {
  return std::min(getDownFileOnePackage(), max_payload() - kind.headerBytes());
}

KVSendPack end_packet(Download &d, const DownloadKind &kind) {
  d = Download{};
  return command(kind.cmd, kind.endSubCmd);
}

KVSendPack next_packet(Download &d, const DownloadKind &kind) {
  const uint32_t remaining = static_cast<uint32_t>(d.data.size()) - d.index;
  const uint32_t k = std::min(packet_bytes(kind), remaining);
  // Nothing left, or no download size to send it in: the download ends here.
  if (k == 0) return end_packet(d, kind);
  Payload p;
  p.u16(static_cast<uint16_t>(d.number)).u16(static_cast<uint16_t>(k));
  if (kind.hasPosition) p.u32(d.startIndex + d.index);
  p.bytes({d.data.data() + d.index, k});
  const KVSendPack pack = command(kind.cmd, kind.dataSubCmd, p.view());
  if (pack.data == nullptr) return pack;  // not built: the same packet comes again on the next call
  d.index += k;
  ++d.number;
  return pack;
}

std::string_view file_name(const char *name, uint16_t fileType) {
  const std::string_view given = name != nullptr ? std::string_view(name) : std::string_view();
  if (given.empty()) return fileType == kImageFile ? "imageModel" : "binName";
  return given.substr(0, kMaxName);
}

// An image of A, R, G, B pixels as packed printer dots (algorithm 0: the grey threshold); false
// when the sizes do not fit the start packet's 16-bit fields or the conversion fails.
bool image_dots(const uint8_t *pixels, uint32_t width, uint32_t height, std::vector<uint8_t> &dots) {
  using kelvo::protocol::kMaxField;
  if (width == 0 || height == 0 || width > kMaxField || height > kMaxField) return false;
  const kelvo::MallocPtr<uint8_t> page(getImageData(pixels, width, height, width, height, 0, 0, 0));
  if (!page) return false;
  dots.assign(page.get(), page.get() + width * height / 8);
  return true;
}

KVSendPack start_file(uint16_t fileType, const char *name, const uint8_t *data, uint32_t size,
                      uint32_t startIndex) {
  if (data == nullptr || size == 0 || fileType < 1 || fileType > 4) return kvGetEmptyProtocolPack();
  if (packet_bytes(kFileKind) == 0) return kvGetEmptyProtocolPack();
  Download d;
  // An image file is the printer's width in pixels a row, as many whole rows as the data holds.
  const auto width = static_cast<uint16_t>(getMaxWidthDot_l());
  const uint32_t height = width != 0 ? size / 4 / width : 0;
  if (fileType == kImageFile) {
    if (!image_dots(data, width, height, d.data)) return kvGetEmptyProtocolPack();
  } else {
    d.data.assign(data, data + size);
  }
  d.startIndex = startIndex;
  d.number = 1;
  const std::string_view n = file_name(name, fileType);
  Payload p;
  p.u8(0x01).u16(2).u16(fileType);
  p.u8(0x02).u16(4).u32(static_cast<uint32_t>(d.data.size()));
  p.u8(0x03).u16(static_cast<uint16_t>(n.size())).bytes({reinterpret_cast<const uint8_t *>(n.data()), n.size()});
  if (fileType == kImageFile) {
    p.u8(0x04).u16(2).u16(width);
    p.u8(0x05).u16(2).u16(static_cast<uint16_t>(height));
  }
  const KVSendPack pack = command(group::kDownload, download_cmd::kStart, p.view());
  if (pack.data == nullptr) return pack;
  fileDownload = std::move(d);  // releases the copy of an earlier download
  return pack;
}

KVSendPack start_custom_print(uint8_t button, uint8_t clickType, const uint8_t *image, uint32_t width,
                              uint32_t height) {
  if (image == nullptr || packet_bytes(kCustomKind) == 0) return kvGetEmptyProtocolPack();
  Download d;
  if (!image_dots(image, width, height, d.data)) return kvGetEmptyProtocolPack();
  Payload p;
  p.u8(0x01).u16(1).u8(button);
  p.u8(0x02).u16(1).u8(clickType);
  p.u8(0x03).u16(2).u16(static_cast<uint16_t>(width));
  p.u8(0x04).u16(2).u16(static_cast<uint16_t>(height));
  const KVSendPack pack = command(group::kCustom, custom_cmd::kDownloadStart, p.view());
  if (pack.data == nullptr) return pack;
  customDownload = std::move(d);
  return pack;
}

}  // namespace

extern "C" KVSendPack getStartDownFileData(uint16_t fileType, const char *name, const uint8_t *data, uint32_t size,
                                           uint32_t startIndex) {
  return guarded([&] { return start_file(fileType, name, data, size, startIndex); });
}

extern "C" KVSendPack getDownFileNextPackData(void) {
  return guarded([] { return next_packet(fileDownload, kFileKind); });
}

extern "C" KVSendPack getDownFileEnd(void) {
  return guarded([] { return end_packet(fileDownload, kFileKind); });
}

extern "C" KVSendPack QD_getStartDownCustomPrintData(uint8_t button, uint8_t clickType, const uint8_t *image,
                                                     uint32_t width, uint32_t height) {
  return guarded([&] { return start_custom_print(button, clickType, image, width, height); });
}

extern "C" KVSendPack QD_getDownCustomPrintNextPackData(void) {
  return guarded([] { return next_packet(customDownload, kCustomKind); });
}

extern "C" KVSendPack QD_getDownCustomPrintEndPackData(void) {
  return guarded([] { return end_packet(customDownload, kCustomKind); });
}
