// Reads protocol frames back: checksums, decryption, image segments decoded into pages.
#include "protocol/stream_reader.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/memory.h"
#include "protocol/frame.h"
#include "protocol/state.h"

namespace kelvo::protocol {
namespace {

uint16_t u16(const uint8_t *p) { return get_u16(p); }

std::string command_name(uint8_t cmd, uint8_t subCmd) {
  if (cmd == group::kPrint) {
    switch (subCmd) {
      case print_cmd::kDarkness: return "DARKNESS";
      case print_cmd::kSpeed: return "SPEED";
      case print_cmd::kFeed: return "FEED";
      case print_cmd::kSilentMode: return "SILENT MODE";
      default: break;
    }
  }
  return "CMD " + std::to_string(cmd) + "/" + std::to_string(subCmd);
}

// Follows the frames as a small state machine with at most one image segment open. A start opens
// it, tree and data need it open, and an end closes it. Mistakes are written into the report and
// reading goes on, so one bad packet does not hide the rest.
class Reader {
 public:
  explicit Reader(StreamReport &r) : report_(r) {}

  void frame(size_t offset, uint8_t kindFlag, uint8_t cmd, uint8_t subCmd, const uint8_t *payload, size_t length) {
    // Commands other than the four image ones are only listed; they leave an open segment as it
    // is.
    if (cmd != group::kPrint || (subCmd != print_cmd::kImageStart && subCmd != print_cmd::kImageEnd &&
                                 subCmd != print_cmd::kImageData && subCmd != print_cmd::kImageTree)) {
      StreamCommand c;
      c.offset = offset;
      c.name = command_name(cmd, subCmd);
      if (kindFlag != kCommandKindFlag) c.problem = "packet kind and flag " + std::to_string(kindFlag) + ", expected 17";
      report_.commands.push_back(c);
      return;
    }
    switch (subCmd) {
      case print_cmd::kImageStart: start(offset, payload, length); break;
      case print_cmd::kImageTree: tree(offset, payload, length); break;
      case print_cmd::kImageData: data(offset, kindFlag, payload, length); break;
      // Only the image end gets here, because the test above let just the four image commands
      // through.
      default: end(offset); break;
    }
  }

  // To be called once after the last frame. Short pages can be judged only now, since a later
  // segment may still add rows to a page.
  void finish(size_t offset) {
    if (open_) problem("image segment without end");
    open_ = false;
    for (const StreamPage &p : report_.pages)
      if (p.filledRows < p.height) fault(offset, "PAGE", "page ends after " + std::to_string(p.filledRows) + " of " +
                                                            std::to_string(p.height) + " rows");
  }

  // Adds an entry of its own, for mistakes that belong to no open segment; problem() marks the
  // open segment's entry instead.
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
  // An index and not a pointer, because adding to report_.commands may move its elements.
  size_t segment_ = 0;  // index of the open segment's command
  uint32_t nextIndex_ = 0;
  MallocPtr<KVHfmDecodeNode> tree_;

  StreamCommand &segment() { return report_.commands[segment_]; }
  void problem(const std::string &text) {
    // Only the first problem of a segment is kept, as later ones are often its result. Call this
    // only while a segment is open, or the index may point at another command or at none.
    if (segment().problem.empty()) segment().problem = text;
  }

  void start(size_t offset, const uint8_t *payload, size_t length) {
    // A start while a segment is open marks the old one as unfinished and closes it, and then the
    // new one is read normally.
    if (open_) problem("image segment without end");
    open_ = false;
    if (length != 7) {
      fault(offset, "IMAGE", "image start of " + std::to_string(length) + " bytes, expected 7");
      return;
    }
    const uint32_t width = u16(payload), height = u16(payload + 2);
    // A page may come in several segments. If the last page has the same size and is not yet full,
    // this start continues it: with 40 of 100 rows filled, the new segment begins at row 40.
    // Otherwise a new page begins.
    if (report_.pages.empty() || report_.pages.back().filledRows >= report_.pages.back().height ||
        report_.pages.back().width != width || report_.pages.back().height != height) {
      StreamPage page;
      page.width = width;
      page.height = height;
      page.dots.assign(static_cast<size_t>(width / 8) * height, 0);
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
    // Packet numbers start again at 0 in each segment, and a tree does not carry over from the
    // segment before.
    nextIndex_ = 0;
    tree_.reset();
  }

  void tree(size_t offset, const uint8_t *payload, size_t length) {
    if (!open_) return fault(offset, "TREE", "tree outside an image segment");
    // The payload holds two lists of c 16-bit values, one after the other, so each entry takes 4
    // bytes. With 12 bytes c is 3: pre fills bytes 0 to 5 and in fills bytes 6 to 11.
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
    // Must come before the header fields are read, and it keeps the subtractions from length below
    // from wrapping.
    if (length < kDataHeader) return problem("image data header cut short");
    if (kindFlag != kImageDataKindFlag) problem("image data with packet kind and flag " + std::to_string(kindFlag));
    // The field has 16 bits, so only the low half of the counter is compared: packet 65536 is
    // expected to say 0. The counter follows packets received, not the numbers they carry.
    if (u16(payload) != (nextIndex_ & 0xFFFF)) problem("packet " + std::to_string(u16(payload)) + " out of order");
    ++nextIndex_;
    // The field counts the bytes after itself, and it ends at byte 4: a 109-byte payload must say
    // 105.
    if (u16(payload + 2) != length - 4) problem("rest length " + std::to_string(u16(payload + 2)) + " of a " +
                                                std::to_string(length) + "-byte payload");
    // A wrong row length is reported, but the packet is still placed, using the row length of the
    // page.
    if (u16(payload + 5) != rowBytes) problem("rows of " + std::to_string(u16(payload + 5)) + " bytes in a " +
                                              std::to_string(page.width) + "-dot image");
    const uint8_t *block = payload + kDataHeader;
    const size_t blockLength = length - kDataHeader;
    StreamCommand &seg = segment();
    seg.compressed += blockLength;
    // place() divides by rowBytes, so an image under 8 dots wide has to stop here.
    if (rowBytes == 0) return problem("image narrower than one byte");
    if (payload[4] == static_cast<uint8_t>(DataType::PlainRows)) {
      // Plain packets name their own first row. Coded packets, further down, are placed after the
      // rows filled so far.
      place(static_cast<uint64_t>(u16(payload + 7)) * rowBytes, block, blockLength, rowBytes);
      return;
    }
    if (payload[4] != static_cast<uint8_t>(DataType::HuffmanRows)) return problem("data type " + std::to_string(payload[4]));
    if (!tree_) return problem("coded rows without a tree");
    uint32_t n = 0;
    MallocPtr<uint8_t> rows(
        KVHFMdecoding(tree_.get(), block, static_cast<int32_t>(blockLength), &n));
    // The block was coded with the segment's tree; without a result there are no rows to place,
    // and the filled row count stays as it was.
    if (!rows) return problem("coded block does not decode");
    place(page.filledRows * rowBytes, rows.get(), n, rowBytes);
  }

  // Copies whole rows into the page at byte offset `at`.
  void place(uint64_t at, const uint8_t *rows, size_t length, uint32_t rowBytes) {
    StreamPage &page = report_.pages.back();
    // Bytes of an unfinished last row are reported and not copied; the whole rows before them
    // still are.
    if (length % rowBytes != 0) problem("a packet ends inside a row");
    const uint64_t count = length / rowBytes;
    // Checked before the copy, because the start row comes from the packet and could point past
    // the page's buffer.
    if (at + count * rowBytes > page.dots.size()) return problem("more rows than the image declares");
    if (count != 0) std::memcpy(page.dots.data() + at, rows, count * rowBytes);
    const uint64_t endRow = at / rowBytes + count;
    // filledRows is one past the highest row written and not a count, so a plain packet that
    // repeats earlier rows does not move it back.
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

// Looking at the commands is enough, because finish() turns a short page into a command with a
// problem too.
bool StreamReport::ok() const {
  for (const StreamCommand &c : commands)
    if (!c.problem.empty()) return false;
  return true;
}

// Looks at the first 8 bytes only and checks no checksum. The third byte of a prefixed stream is
// left open, as it holds the variant.
bool looks_like_protocol(std::span<const uint8_t> s) {
  if (s.size() >= 8 && s[0] == kPrefix0 && s[1] == kPrefix1 && (s[3] == kPlain || s[3] == kAes)) return true;
  // Unprefixed frames: the encrypted variant's byte first.
  return s.size() >= 8 && s[0] == kelvo::variant::kEncrypted && s[1] == kAes;
}

StreamReport read_protocol_stream(std::span<const uint8_t> s) {
  StreamReport report;
  Reader reader(report);
  const Secrets *keys = secrets();
  // Frames cannot be checked without the configured seeds and keys, so the report holds this
  // single fault and no frame is read.
  if (keys == nullptr) {
    reader.fault(0, "CONFIG", kvGetProtocolConfigError());
    return report;
  }
  FrameFormat format;
  // The first bytes decide prefix, variant and checksum seed for the whole stream; a later frame
  // of another variant is reported as WrongVariant.
  format.prefixed = s.size() >= kPrefixBytes && s[0] == kPrefix0 && s[1] == kPrefix1;
  report.odmType = format.prefixed ? (s.size() > 2 ? s[2] : 0) : kelvo::variant::kEncrypted;
  format.variant = static_cast<int32_t>(report.odmType);
  format.crc_seed = report.odmType == kelvo::variant::kAltSeed ? keys->crcSeedAlt : keys->crcSeed;
  format.keys = keys;
  size_t at = 0;
  Frame frame;
  while (at < s.size()) {
    const size_t left = s.size() - at;
    const FrameCheck check = parse_frame(s.subspan(at), format, frame);
    const size_t offset = at;
    // Size 0 means that too little input was left even to tell how long the frame is. When the
    // length is known but reaches past the end, the later branch reports it.
    if (check == FrameCheck::NeedMoreInput && frame.size == 0) {
      reader.fault(at, "FRAME", "truncated frame (" + std::to_string(left) + " bytes left)");
      break;
    }
    if (check == FrameCheck::NoPrefix) {
      reader.fault(at, "FRAME", "no frame prefix");
      break;
    }
    // Like the two cases above, this ends the loop, because without a usable length there is no
    // telling where the next frame starts.
    if (check == FrameCheck::NeedMoreInput || check == FrameCheck::BadLength) {
      reader.fault(at, "FRAME", "length field " + std::to_string(frame.length) + " beyond the stream");
      break;
    }
    // From here on the frame's size is known, so a frame with a bad checksum or variant is
    // reported at its offset and skipped, and reading goes on with the next one.
    at += frame.size;
    switch (check) {
      case FrameCheck::Ok:
        reader.frame(offset, frame.kind_flag, frame.cmd, frame.sub_cmd, frame.payload().data(), frame.data_length());
        break;
      case FrameCheck::WrongVariant:
        reader.fault(offset, "FRAME", "variant byte " + std::to_string(frame.variant) + " in a stream of variant " +
                                          std::to_string(report.odmType));
        break;
      case FrameCheck::BadCrc: reader.fault(offset, "FRAME", "CRC mismatch"); break;
      case FrameCheck::BadBlocks:
        reader.fault(offset, "FRAME", "encrypted length " + std::to_string(frame.length) + " is no whole block");
        break;
      case FrameCheck::BadEncryption:
        reader.fault(offset, "FRAME", "encryption byte " + std::to_string(frame.encryption));
        break;
      default:
        reader.fault(offset, "FRAME", "payload length " + std::to_string(frame.data_length()) + " in a frame of " +
                                          std::to_string(frame.length));
        break;
    }
  }
  // Also reached after the breaks above, so a cut-off stream still gets its open segment and its
  // short pages reported.
  reader.finish(s.size());
  return report;
}

}  // namespace kelvo::protocol
