// The table of languages, recognition, rendering and the helpers every decoder uses.
#include "decoders.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace kelvo::inspect {

namespace {
// Picks the decoder for a stream, runs it, and holds the rendering, summary and parsing code that
// works on or feeds its Result. decode uses the forced decoder or asks recognise, which returns
// the first entry of this table that accepts the bytes, so the order settles streams that two
// languages would take. The decoder then appends commands and pages to the Result. There is no
// separate error state: a non-empty problem text on a command is what ok and problems look at.
const Decoder *const kDecoders[] = {
    &zpl_decoder,
    &cpcl_decoder,
    &tspl_decoder,
    &escpos_decoder,
    &devmgmt_decoder,
    &protocol_decoder,
};
}  // namespace

std::span<const Decoder *const> decoders() { return kDecoders; }

// Compares the text exactly, case included; an unknown name gives nullptr, which the caller has to
// test.
const Decoder *find_decoder(std::string_view name) {
  for (const Decoder *d : kDecoders)
    if (name == d->name) return d;
  return nullptr;
}

const Decoder *recognise(Bytes stream) {
  for (const Decoder *d : kDecoders)
    if (d->recognises(stream)) return d;
  return nullptr;
}

Result decode(Bytes stream, const Decoder *forced) {
  Result result;
  // A forced decoder skips recognition altogether, so it also receives streams that its own
  // recognises would refuse, the empty one included.
  const Decoder *d = forced != nullptr ? forced : recognise(stream);
  if (d == nullptr) {
    result.language = "unknown";
    result.fault(0, "stream", stream.empty() ? "empty stream" : "not a stream of a known language");
    return result;
  }
  result.language = d->name;
  d->decode(stream, result);
  return result;
}

bool Result::ok() const { return problems() == 0; }

size_t Result::problems() const {
  return static_cast<size_t>(
      std::count_if(commands.begin(), commands.end(), [](const Command &c) { return !c.problem.empty(); }));
}

// The fault becomes an ordinary non-graphic command at the end of the list, so it counts in
// problems() and shows dashes in the summary's size columns.
void Result::fault(size_t offset, std::string name, std::string problem) {
  Command c;
  c.offset = offset;
  c.name = std::move(name);
  c.problem = std::move(problem);
  commands.push_back(std::move(c));
}

std::vector<uint8_t> Page::render(uint64_t &width_out, uint64_t &height_out) const {
  // The canvas starts at the declared size and grows to the right and bottom edge of each graphic.
  // One at x 10 with 2 bytes a row needs width 26; one at x -20 ends at -4, which counts as 0.
  uint64_t w = width, h = height;
  for (const Graphic &g : graphics) {
    w = std::max<uint64_t>(w, static_cast<uint64_t>(std::max<int64_t>(0, g.x + static_cast<int64_t>(g.widthBytes * 8))));
    h = std::max<uint64_t>(h, static_cast<uint64_t>(std::max<int64_t>(0, g.y + static_cast<int64_t>(g.rows))));
  }
  // Width and height are tested first, so the product is at most 2^38 when it is reached and
  // cannot overflow. A page of 65536 x 32768 dots just passes the dot limit.
  if (w > kMaxDrawnWidth || h > kMaxDrawnHeight || w * h > kMaxDrawnDots) {
    width_out = height_out = 0;
    return {};
  }
  std::vector<uint8_t> canvas(w * h, kPaper);
  for (const Graphic &g : graphics) {
    for (uint64_t r = 0; r < g.rows; ++r) {
      const int64_t y = g.y + static_cast<int64_t>(r);
      if (y < 0) continue;
      // Relies on the decoder having stored widthBytes * rows bytes in dots; nothing here checks
      // it.
      const uint8_t *row = g.dots.data() + r * g.widthBytes;
      for (uint64_t i = 0; i < g.widthBytes; ++i) {
        if (row[i] == 0) continue;
        for (int bit = 0; bit < 8; ++bit) {
          if (!(row[i] & (0x80 >> bit))) continue;
          // Bit 0 is the leftmost dot: byte 0xA0 at i = 1 with g.x = 10 sets x 18 and 20. Only
          // negative positions need a test, because the canvas already covers the other edges. OR
          // lets black and red on one dot combine to 3.
          const int64_t x = g.x + static_cast<int64_t>(i * 8) + bit;
          if (x >= 0) canvas[static_cast<uint64_t>(y) * w + static_cast<uint64_t>(x)] |= g.ink;
        }
      }
    }
  }
  width_out = w;
  height_out = h;
  return canvas;
}

std::string summary_line(const Command &c) {
  char pos[48] = "-", size[48] = "-", raw[32] = "-", packed[32] = "-";
  if (c.graphic) {
    std::snprintf(pos, sizeof pos, "%lld,%lld", static_cast<long long>(c.x), static_cast<long long>(c.y));
    std::snprintf(size, sizeof size, "%llux%llu", static_cast<unsigned long long>(c.width),
                  static_cast<unsigned long long>(c.height));
    std::snprintf(raw, sizeof raw, "%llu", static_cast<unsigned long long>(c.raw));
    if (c.compressed > 0) std::snprintf(packed, sizeof packed, "%llu", static_cast<unsigned long long>(c.compressed));
  }
  char line[512];
  // The name is padded or cut to 24 characters to hold the columns, and a long problem text is cut
  // at the buffer's end. The detail is appended to the string afterwards and so has no such limit.
  std::snprintf(line, sizeof line, "%8zu  %-24.24s %-11s %-11s %9s %9s  %s", c.offset, c.name.c_str(), pos, size,
                raw, packed, c.problem.empty() ? "OK" : c.problem.c_str());
  std::string text = line;
  // Detail lines, indented under the command.
  size_t start = 0;
  while (start < c.detail.size()) {
    // The last line has no line feed, so find returns npos and min turns it into the text's size;
    // start then passes the end and the loop stops.
    const size_t end = std::min(c.detail.find('\n', start), c.detail.size());
    text += "\n          " + c.detail.substr(start, end - start);
    start = end + 1;
  }
  return text;
}

bool inflate_exact(Bytes zlib, uint64_t expected, std::vector<uint8_t> &out, std::string &problem) {
  // Deflate expands at most about 1032 to 1: a larger claim is wrong, and not worth the memory.
  if (expected > zlib.size() * 1040 + 1024) {
    problem = "header claims " + std::to_string(expected) + " bytes, more than " + std::to_string(zlib.size()) +
              " bytes of zlib data can hold";
    return false;
  }
  out.assign(expected + 1, 0);  // one spare byte shows a band that inflates too large
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    problem = "zlib cannot start";
    return false;
  }
  z.next_in = const_cast<Bytef *>(zlib.data());
  z.avail_in = static_cast<uInt>(zlib.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // The whole input and output are offered in one call, so anything but Z_STREAM_END means damaged
  // or missing input, or a full buffer. In the last case the spare byte is used and got is
  // expected + 1.
  const int ret = inflate(&z, Z_FINISH);
  const uint64_t got = z.total_out;
  inflateEnd(&z);
  if (ret != Z_STREAM_END) {
    problem = got > expected ? "inflates to more bytes than the header claims"
                             : "zlib data is damaged or cut short (" + std::to_string(got) + " of " +
                                   std::to_string(expected) + " bytes)";
    return false;
  }
  if (got != expected) {
    problem = "inflates to " + std::to_string(got) + " bytes, header claims " + std::to_string(expected);
    return false;
  }
  // The stream can end properly and still leave input unread; that is refused as well.
  if (z.avail_in != 0) {
    problem = "bytes after the end of the zlib data";
    return false;
  }
  out.resize(expected);
  return true;
}

// Accepts only whole groups of four without white space; empty text succeeds with empty output. On
// failure out may hold the groups decoded so far.
bool decode_base64(std::string_view text, std::vector<uint8_t> &out) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char ch = text[i + k];
      uint32_t d = 0;
      if (ch == '=') {
        // Padding may stand only in the third and fourth place of the last group, and the check
        // below refuses a letter after it.
        if (i + 4 != text.size() || k < 2) return false;
        ++pad;
      } else {
        if (pad > 0) return false;
        const size_t at = kAlphabet.find(ch);
        if (at == std::string_view::npos) return false;
        d = static_cast<uint32_t>(at);
      }
      v = (v << 6) | d;
    }
    // A pad adds six zero bits and drops one output byte: "QUI=" gives v = 0x414200 and so the
    // bytes 0x41 and 0x42.
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

uint16_t crc16_xmodem(std::string_view text) {
  // Bit by bit, independent of the generator's table.
  uint16_t crc = 0;
  for (const char ch : text) {
    // The inner cast stops a negative char from spreading its sign into the upper bits. A single
    // byte 0x01 enters as 0x0100, reaches 0x8000 after seven shifts, and the eighth leaves 0x1021.
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(ch) << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// An odd length fails with out empty; a character that is no digit fails midway and leaves the
// bytes before it in out.
bool decode_hex(std::string_view text, std::vector<uint8_t> &out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool parse_int(std::string_view text, int64_t &value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // from_chars takes a minus sign but no plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing characters and ec refuses values outside int64_t. A failure can
  // still change value: "12x" leaves 12 in it.
  return ec == std::errc() && end == text.data() + text.size();
}

// Returns at least one part, and neighbouring separators give empty ones: "a  b" split at spaces
// is "a", "" and "b". The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace kelvo::inspect
