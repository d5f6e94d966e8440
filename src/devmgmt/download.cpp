// Downloads into the printer: a file of one of four types (group 2) and a custom-print image
// (group 8), each as a start packet, data packets of the printer's download size and an end packet.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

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

constexpr DownloadKind kFileKind{kGroupDownload, 3, 2, true};
constexpr DownloadKind kCustomKind{kGroupCustom, 11, 10, false};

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

KVSendPack start_file(uint16_t fileType, const char *name, const uint8_t *data, uint32_t size,
                      uint32_t startIndex) {
  if (data == nullptr || size == 0 || fileType < 1 || fileType > 4) return kvGetEmptyProtocolPack();
  if (packet_bytes(kFileKind) == 0) return kvGetEmptyProtocolPack();
  if (fileType == kImageFile) return kvGetEmptyProtocolPack();
  Download d;
  d.data.assign(data, data + size);
  d.startIndex = startIndex;
  d.number = 1;
  const std::string_view n = file_name(name, fileType);
  Payload p;
  p.u8(0x01).u16(2).u16(fileType);
  p.u8(0x02).u16(4).u32(static_cast<uint32_t>(d.data.size()));
  p.u8(0x03).u16(static_cast<uint16_t>(n.size())).bytes({reinterpret_cast<const uint8_t *>(n.data()), n.size()});
  const KVSendPack pack = command(kGroupDownload, 1, p.view());
  if (pack.data == nullptr) return pack;
  fileDownload = std::move(d);  // releases the copy of an earlier download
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
