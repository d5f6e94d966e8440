// ESC/POS: GS v 0 raster images stacked down the paper, with initialise, buzzer, drawer, cut and
// line feeds around them. A cut ends one receipt (one page). A 1 bit prints.
#include <string>

#include "decoders.h"

namespace kelvo::inspect {
namespace {

// Steps through an ESC/POS stream command by command, stacking raster images on one page until a
// cut passes it to the result. Recognition looks at the first byte alone, while decode_escpos
// matches whole command codes. Its position, next free row and current page are shared by all
// branches, and fixed-length commands go through the simple lambda, which records and skips them.
// A raster that is cut short or an unknown byte ends decoding immediately, and the page in
// progress is then not added.
bool recognises_escpos(Bytes s) { return !s.empty() && (s[0] == 0x1B || s[0] == 0x1D || s[0] == 0x00); }

void decode_escpos(Bytes s, Result &result) {
  Page page;
  int64_t y = 0;  // next free row of the receipt
  size_t pos = 0;
  // pos stays within the stream, so comparing with the remainder cannot wrap.
  auto need = [&](size_t count) { return s.size() - pos >= count; };
  auto simple = [&](const char *name, size_t length) {
    Command c;
    c.offset = pos;
    c.name = name;
    if (!need(length)) c.problem = "command cut short";
    result.commands.push_back(c);
    // A command cut short moves pos to the end, which finishes the loop.
    pos = need(length) ? pos + length : s.size();
  };
  while (pos < s.size()) {
    const uint8_t b = s[pos];
    const uint8_t b1 = need(2) ? s[pos + 1] : 0;
    if (b == 0x00) {
      simple("NUL", 1);
    } else if (b == 0x0D && b1 == 0x0A) {
      simple("CR LF", 2);
    } else if (b == 0x0A) {
      simple("LF", 1);
    } else if (b == 0x1B && b1 == 0x40) {
      simple("ESC @ initialise", 2);
    } else if (b == 0x1B && b1 == 0x42) {
      simple("ESC B buzzer", 4);
    } else if (b == 0x1B && b1 == 0x70) {
      simple("ESC p drawer kick", 5);
    } else if (b == 0x1D && b1 == 0x56) {
      const uint8_t m = need(3) ? s[pos + 2] : 0;
      // With m 65 or 66 one more parameter byte follows, so 1D 56 42 00 is skipped as four bytes.
      simple("GS V cut", (m == 65 || m == 66) ? 4 : 3);
      result.pages.push_back(std::move(page));
      page = Page{};
      y = 0;
    } else if (b == 0x1D && b1 == 0x76 && need(3) && s[pos + 2] == 0x30) {
      Command c;
      c.offset = pos;
      c.name = "GS v 0 raster";
      c.graphic = true;
      if (!need(8)) {
        c.problem = "raster header cut short";
        result.commands.push_back(c);
        return;
      }
      const uint8_t mode = s[pos + 3];
      // The low byte comes first: 30 00 means 48 bytes a row, or 384 dots.
      const uint64_t wb = s[pos + 4] | (uint64_t{s[pos + 5]} << 8);
      const uint64_t rows = s[pos + 6] | (uint64_t{s[pos + 7]} << 8);
      c.y = y;
      c.width = wb * 8;
      c.height = rows;
      c.raw = wb * rows;
      pos += 8;
      if (!need(c.raw)) {
        c.problem = "data cut short: " + std::to_string(s.size() - pos) + " of " + std::to_string(c.raw) + " bytes";
        result.commands.push_back(c);
        return;
      }
      // Another mode is reported, but its data is still consumed so that the next command is
      // found.
      if (mode != 0 && mode != 0x30) c.problem = "scaled raster mode " + std::to_string(mode) + " not drawn";
      Graphic g;
      g.y = y;
      g.widthBytes = wb;
      g.rows = rows;
      g.dots.assign(s.begin() + static_cast<std::ptrdiff_t>(pos), s.begin() + static_cast<std::ptrdiff_t>(pos + c.raw));
      pos += c.raw;
      // Only rasters move the next free row; line feeds leave it alone.
      y += static_cast<int64_t>(rows);
      page.graphics.push_back(std::move(g));
      result.commands.push_back(c);
    } else {
      char name[48];
      std::snprintf(name, sizeof name, "byte %02X", b);
      result.fault(pos, name, "unknown command; the rest of the stream is not read");
      return;
    }
  }
  // Images after the last cut form a final page. A stream without any cut gives one page even if
  // it is empty.
  if (!page.graphics.empty() || result.pages.empty()) result.pages.push_back(std::move(page));
}

}  // namespace

const Decoder escpos_decoder = {"escpos", recognises_escpos, decode_escpos};

}  // namespace kelvo::inspect
