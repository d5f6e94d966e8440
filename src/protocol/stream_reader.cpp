// Reads protocol frames back: checksums, decryption, image segments decoded into pages.
#include "protocol/stream_reader.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/state.h"

namespace kelvo::protocol {
namespace {

uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

std::string command_name(uint8_t cmd, uint8_t subCmd) {
  if (cmd == 5) {
    switch (subCmd) {
      case 4: return "DARKNESS";
      case 7: return "SPEED";
      case 8: return "FEED";
      case 35: return "SILENT MODE";
      default: break;
    }
  }
  return "CMD " + std::to_string(cmd) + "/" + std::to_string(subCmd);
}

class Reader {
 public:
  // streamBytes bounds what the stream's image starts may make the reader allocate: no page can
  // be filled with more than 8 dot bytes a stream byte (a Huffman code is at least 1 bit a byte).
  Reader(StreamReport &r, size_t streamBytes) : report_(r), pageBudget_(8 * static_cast<uint64_t>(streamBytes)) {}

  void frame(size_t offset, uint8_t kindFlag, uint8_t cmd, uint8_t subCmd, const uint8_t *payload, size_t length) {
    if (cmd != 5 || (subCmd != 11 && subCmd != 12 && subCmd != 13 && subCmd != 14)) {
      StreamCommand c;
      c.offset = offset;
      c.name = command_name(cmd, subCmd);
      if (kindFlag != 0x11) c.problem = "packet kind and flag " + std::to_string(kindFlag) + ", expected 17";
      report_.commands.push_back(c);
      return;
    }
    switch (subCmd) {
      case 11: start(offset, payload, length); break;
      case 14: tree(offset, payload, length); break;
      case 13: data(offset, kindFlag, payload, length); break;
      default: end(offset); break;
    }
  }

  void finish(size_t offset) {
    if (open_) problem("image segment without end");
    open_ = false;
    for (const StreamPage &p : report_.pages)
      if (p.filledRows < p.height) fault(offset, "PAGE", "page ends after " + std::to_string(p.filledRows) + " of " +
                                                            std::to_string(p.height) + " rows");
  }

  void fault(size_t offset, const std::string &name, const std::string &text) {
    StreamCommand c;
    c.offset = offset;
    c.name = name;
    c.problem = text;
    report_.commands.push_back(c);
  }

 private:
  StreamReport &report_;
  bool open_ = false;
  size_t segment_ = 0;  // index of the open segment's command
  uint32_t nextIndex_ = 0;
  uint64_t pageBudget_;  // dot bytes the pages may still take
  std::unique_ptr<KVHfmDecodeNode, FreeDeleter> tree_;

  StreamCommand &segment() { return report_.commands[segment_]; }
  void problem(const std::string &text) {
    if (segment().problem.empty()) segment().problem = text;
  }

  void start(size_t offset, const uint8_t *payload, size_t length) {
    if (open_) problem("image segment without end");
    open_ = false;
    if (length != 7) {
      fault(offset, "IMAGE", "image start of " + std::to_string(length) + " bytes, expected 7");
      return;
    }
    const uint32_t width = u16(payload), height = u16(payload + 2);
    if (report_.pages.empty() || report_.pages.back().filledRows >= report_.pages.back().height ||
        report_.pages.back().width != width || report_.pages.back().height != height) {
      const uint64_t bytes = static_cast<uint64_t>(width / 8) * height;
      if (bytes > pageBudget_)
        return fault(offset, "IMAGE", "image of " + std::to_string(width) + " x " + std::to_string(height) +
                                          " dots is more than the rest of the stream can fill");
      pageBudget_ -= bytes;
      StreamPage page;
      page.width = width;
      page.height = height;
      page.dots.assign(static_cast<size_t>(bytes), 0);
      report_.pages.push_back(std::move(page));
    }
    StreamCommand c;
    c.offset = offset;
    c.name = "IMAGE";
    c.graphic = true;
    c.width = width;
    c.firstRow = report_.pages.back().filledRows;
    report_.commands.push_back(c);
    segment_ = report_.commands.size() - 1;
    open_ = true;
    nextIndex_ = 0;
    tree_.reset();
  }

  void tree(size_t offset, const uint8_t *payload, size_t length) {
    if (!open_) return fault(offset, "TREE", "tree outside an image segment");
    const size_t c = length / 4;
    if (length % 4 != 0 || c == 0) return problem("tree of " + std::to_string(length) + " bytes");
    std::vector<uint16_t> pre(c), in(c);
    for (size_t i = 0; i < c; ++i) {
      pre[i] = u16(payload + 2 * i);
      in[i] = u16(payload + 2 * (c + i));
    }
    tree_.reset(KVMakeHfmTree(pre.data(), static_cast<int32_t>(c), in.data(), static_cast<uint32_t>(c)));
    if (!tree_) problem("tree does not rebuild");
  }

  void data(size_t offset, uint8_t kindFlag, const uint8_t *payload, size_t length) {
    if (!open_) return fault(offset, "DATA", "image data outside an image segment");
    StreamPage &page = report_.pages.back();
    const uint32_t rowBytes = page.width / 8;
    if (length < 11) return problem("image data header cut short");
    if (kindFlag != 0x10) problem("image data with packet kind and flag " + std::to_string(kindFlag));
    if (u16(payload) != (nextIndex_ & 0xFFFF)) problem("packet " + std::to_string(u16(payload)) + " out of order");
    ++nextIndex_;
    if (u16(payload + 2) != length - 4) problem("rest length " + std::to_string(u16(payload + 2)) + " of a " +
                                                std::to_string(length) + "-byte payload");
    if (u16(payload + 5) != rowBytes) problem("rows of " + std::to_string(u16(payload + 5)) + " bytes in a " +
                                              std::to_string(page.width) + "-dot image");
    const uint8_t *block = payload + 11;
    const size_t blockLength = length - 11;
    StreamCommand &seg = segment();
    seg.compressed += blockLength;
    if (rowBytes == 0) return problem("image narrower than one byte");
    if (payload[4] == 0x01) {
      place(static_cast<uint64_t>(u16(payload + 7)) * rowBytes, block, blockLength, rowBytes);
      return;
    }
    if (payload[4] != 0x11) return problem("data type " + std::to_string(payload[4]));
    if (!tree_) return problem("coded rows without a tree");
    uint32_t n = 0;
    std::unique_ptr<uint8_t, FreeDeleter> rows(
        KVHFMdecoding(tree_.get(), block, static_cast<int32_t>(blockLength), &n));
    if (!rows) return problem("coded block does not decode");
    place(page.filledRows * rowBytes, rows.get(), n, rowBytes);
  }

  // Copies whole rows into the page at byte offset `at`.
  void place(uint64_t at, const uint8_t *rows, size_t length, uint32_t rowBytes) {
    StreamPage &page = report_.pages.back();
    if (length % rowBytes != 0) problem("a packet ends inside a row");
    const uint64_t count = length / rowBytes;
    if (at + count * rowBytes > page.dots.size()) return problem("more rows than the image declares");
    if (count != 0) std::memcpy(page.dots.data() + at, rows, count * rowBytes);
    const uint64_t endRow = at / rowBytes + count;
    if (endRow > page.filledRows) page.filledRows = endRow;
    StreamCommand &seg = segment();
    seg.raw += count * rowBytes;
    seg.rows += count;
  }

  void end(size_t offset) {
    if (!open_) return fault(offset, "END", "image end without start");
    open_ = false;
    tree_.reset();
  }
};

}  // namespace

bool StreamReport::ok() const {
  for (const StreamCommand &c : commands)
    if (!c.problem.empty()) return false;
  return true;
}

bool looks_like_protocol(std::span<const uint8_t> s) {
  if (s.size() >= 8 && s[0] == 0xA3 && s[1] == 0x1E && (s[3] == 0x00 || s[3] == 0x20)) return true;
  return s.size() >= 8 && s[0] == 0xA3 && s[1] == 0x20;  // unprefixed, encrypted frames
}

StreamReport read_protocol_stream(std::span<const uint8_t> s) {
  StreamReport report;
  Reader reader(report, s.size());
  const Secrets *keys = secrets();
  if (keys == nullptr) {
    reader.fault(0, "CONFIG", kvGetProtocolConfigError());
    return report;
  }
  const bool prefixed = s.size() >= 2 && s[0] == 0xA3 && s[1] == 0x1E;
  const size_t prefix = prefixed ? 2 : 0;
  report.odmType = prefixed ? (s.size() > 2 ? s[2] : 0) : 163;
  const uint32_t seed = report.odmType == 31 ? keys->crcSeedAlt : keys->crcSeed;
  size_t at = 0;
  std::vector<uint8_t> inner;
  while (at < s.size()) {
    const size_t left = s.size() - at;
    if (left < prefix + 4 + 5 + 4) {
      reader.fault(at, "FRAME", "truncated frame (" + std::to_string(left) + " bytes left)");
      break;
    }
    const uint8_t *h = s.data() + at;
    if (prefixed && (h[0] != 0xA3 || h[1] != 0x1E)) {
      reader.fault(at, "FRAME", "no frame prefix");
      break;
    }
    h += prefix;
    const uint32_t length = u16(h + 2);
    const size_t frameSize = prefix + 4 + length + 4;
    if (length < 5 || frameSize > left) {
      reader.fault(at, "FRAME", "length field " + std::to_string(length) + " beyond the stream");
      break;
    }
    const size_t offset = at;
    at += frameSize;
    const uint8_t *body = h + 4;
    if (h[0] != static_cast<uint8_t>(report.odmType)) {
      reader.fault(offset, "FRAME", "variant byte " + std::to_string(h[0]) + " in a stream of variant " +
                                        std::to_string(report.odmType));
      continue;
    }
    if (HAL_KV_crc32(seed, body, length) != u32(body + length)) {
      reader.fault(offset, "FRAME", "CRC mismatch");
      continue;
    }
    inner.assign(body, body + length);
    if (h[1] == 0x20) {
      if (length % 16 != 0) {
        reader.fault(offset, "FRAME", "encrypted length " + std::to_string(length) + " is no whole block");
        continue;
      }
      AES_Init(keys->aesKey);
      AES_Decrypt(inner.data(), inner.data(), length, keys->aesIv);
    } else if (h[1] != 0x00) {
      reader.fault(offset, "FRAME", "encryption byte " + std::to_string(h[1]));
      continue;
    }
    const uint32_t dataLength = u16(inner.data() + 3);
    if (dataLength + 5 > length || (h[1] == 0x00 && dataLength + 5 != length)) {
      reader.fault(offset, "FRAME", "payload length " + std::to_string(dataLength) + " in a frame of " +
                                        std::to_string(length));
      continue;
    }
    reader.frame(offset, inner[0], inner[1], inner[2], inner.data() + 5, dataLength);
  }
  reader.finish(s.size());
  return report;
}

}  // namespace kelvo::protocol
