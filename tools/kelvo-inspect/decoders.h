// kelvo-inspect's decoders: each printer language reads a stream into the commands it holds (with
// what is wrong with each) and the pages of dots it would print. The tests use the same decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::inspect {

using Bytes = std::span<const uint8_t>;

// The largest page drawn: wider than any print head, taller than any roll.
constexpr uint64_t kMaxDrawnWidth = 1 << 16;
constexpr uint64_t kMaxDrawnHeight = 1 << 22;
constexpr uint64_t kMaxDrawnDots = uint64_t{1} << 31;

// Ink bits of a rendered dot.
enum Ink : uint8_t { kPaper = 0, kBlack = 1, kRed = 2 };

// One bitmap as the printer places it, its dots normalised to 1 = printed.
struct Graphic {
  int64_t x = 0;  // dots from the label's left edge
  int64_t y = 0;  // dots from the label's top edge
  uint64_t widthBytes = 0;
  uint64_t rows = 0;
  uint8_t ink = kBlack;
  std::vector<uint8_t> dots;  // widthBytes * rows bytes, leftmost dot in the most significant bit
};

struct Page {
  uint64_t width = 0;   // size the stream declares, in dots; 0 when it declares none
  uint64_t height = 0;
  std::vector<Graphic> graphics;

  // The page as one byte a dot (Ink bits), at least as large as every graphic; clipped at 0.
  // Empty (0 x 0) when it would be larger than kMaxDrawnWidth x kMaxDrawnHeight or kMaxDrawnDots.
  std::vector<uint8_t> render(uint64_t &width_out, uint64_t &height_out) const;
};

// One command of the stream, as the summary shows it.
struct Command {
  size_t offset = 0;  // where it starts in the stream
  std::string name;   // "BITMAP", "^GFA", "GS v 0" ...
  bool graphic = false;
  int64_t x = 0, y = 0;
  uint64_t width = 0, height = 0;  // dots
  uint64_t raw = 0;                // uncompressed image bytes
  uint64_t compressed = 0;         // bytes as sent, when compressed
  std::string problem;             // empty when the command is sound
  std::string detail;              // lines shown under the command (a reply's status and JSON)
};

struct Result {
  std::string language;
  std::vector<Command> commands;
  std::vector<Page> pages;

  bool ok() const;
  size_t problems() const;
  // A problem that belongs to no single command (a truncated stream, an unclosed page).
  void fault(size_t offset, std::string name, std::string problem);
};

struct Decoder {
  const char *name;              // "tspl", "zpl", "cpcl", "escpos" ...
  bool (*recognises)(Bytes);     // the stream starts the way this language does
  void (*decode)(Bytes, Result &);
};

// Every language, in the order recognition tries them. A new language is one source file that
// defines its Decoder, and one line in the table of decoders.cpp.
std::span<const Decoder *const> decoders();
const Decoder *find_decoder(std::string_view name);
const Decoder *recognise(Bytes stream);
// Decodes with `forced` or, when null, the recognised language (an unknown stream is one fault).
Result decode(Bytes stream, const Decoder *forced = nullptr);

std::string summary_line(const Command &command);
// Black and red dots on white, one palette PNG. False (with errno-style text in `error`) on failure.
bool write_png(const std::string &path, const Page &page, std::string &error);

// Helpers the decoders share.
bool inflate_exact(Bytes zlib, uint64_t expected, std::vector<uint8_t> &out, std::string &problem);
bool decode_base64(std::string_view text, std::vector<uint8_t> &out);
uint16_t crc16_xmodem(std::string_view text);
bool decode_hex(std::string_view text, std::vector<uint8_t> &out);
// Strict decimal field (optional sign), whole text.
bool parse_int(std::string_view text, int64_t &value);
std::vector<std::string_view> split(std::string_view text, char separator);

extern const Decoder tspl_decoder;
extern const Decoder zpl_decoder;
extern const Decoder cpcl_decoder;
extern const Decoder escpos_decoder;
extern const Decoder protocol_decoder;
extern const Decoder devmgmt_decoder;

}  // namespace kelvo::inspect
