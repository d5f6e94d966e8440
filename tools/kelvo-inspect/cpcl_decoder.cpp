// CPCL: a "!" header line opens a label, EG (hexadecimal) or CG (binary) graphics follow their
// header line directly, FORM and PRINT close it. A 1 bit prints.
#include <array>
#include <cctype>
#include <string>

#include "decoders.h"

namespace kelvo::inspect {
namespace {

// Reads a CPCL stream line by line, records a Command for each command line and gathers graphics
// on the current page until PRINT hands that page to the result. decode_cpcl owns the state: the
// read position, the page, and whether a label is open and formed. For EG and CG it passes the
// start of the next line to decode_graphic, which moves the position past the data itself, since
// binary dots may contain line feeds. A false return from there ends decoding at once. This table
// serves only the last branch, for words without a case of their own.
constexpr std::array<std::string_view, 9> kCommands = {"PW", "NO-PACE", "GAP-SENSE", "TONE", "SPEED",
                                                       "FORM", "PRINT", "EG", "CG"};

bool recognises_cpcl(Bytes s) { return s.size() >= 2 && s[0] == '!' && s[1] == ' '; }

// Repeated spaces leave empty parts, which do not count as fields. A part that fails to parse is
// still pushed, so callers must check ok before they use the values.
std::vector<int64_t> numbers(std::string_view text, bool &ok) {
  std::vector<int64_t> out;
  ok = true;
  for (std::string_view part : split(text, ' ')) {
    if (part.empty()) continue;
    int64_t v = 0;
    if (!parse_int(part, v)) ok = false;
    out.push_back(v);
  }
  return out;
}

// "EG|CG widthBytes rows x y " then the data. False: the stream cannot be followed further.
bool decode_graphic(std::string_view text, size_t &pos, std::string_view line, size_t data_at, Page &page,
                    bool open, Result &result) {
  Command c;
  c.offset = pos;
  c.graphic = true;
  const bool hex = line.starts_with("EG");
  c.name = hex ? "EG hex" : "CG binary";
  bool ok = false;
  const auto f = numbers(line.substr(2), ok);
  // The limits keep the sizes far from overflow: 65535 * 16777215 bytes, doubled for hex, stays
  // below 2^41. Without a usable size the end of the data is unknown, so the caller has to stop.
  if (!ok || f.size() != 4 || f[0] < 0 || f[1] < 0 || f[0] > 0xFFFF || f[1] > 0xFFFFFF) {
    c.problem = "malformed graphic header";
    result.commands.push_back(c);
    return false;
  }
  const uint64_t wb = static_cast<uint64_t>(f[0]), rows = static_cast<uint64_t>(f[1]);
  c.x = f[2];
  c.y = f[3];
  c.width = wb * 8;
  c.height = rows;
  c.raw = wb * rows;
  // Two digits carry one byte: "EG 2 3 0 0" announces 6 bytes, so 12 digits.
  const uint64_t length = hex ? c.raw * 2 : c.raw;
  Graphic g;
  g.x = c.x;
  g.y = c.y;
  g.widthBytes = wb;
  g.rows = rows;
  if (hex) {
    // Count the digits: a short field is named as such, and reading goes on after it.
    size_t digits = 0;
    while (data_at + digits < text.size() && digits < length && std::isxdigit(static_cast<unsigned char>(text[data_at + digits])))
      ++digits;
    // Only a non-digit before the announced length counts as a short field; digits that run to the
    // end of the stream fall through to the cut-short check. With 10 of 12 digits present, reading
    // resumes at the character after the tenth.
    if (digits < length && data_at + digits < text.size()) {
      c.problem = "hex data holds " + std::to_string(digits) + " digits, expected " + std::to_string(length);
      result.commands.push_back(c);
      pos = data_at + digits;
      return true;
    }
  }
  // data_at is at most the stream size, so the subtraction cannot wrap.
  if (length > text.size() - data_at) {
    c.problem = "data cut short: " + std::to_string(text.size() - data_at) + " of " + std::to_string(length) + " bytes";
    result.commands.push_back(c);
    return false;
  }
  const std::string_view data = text.substr(data_at, length);
  pos = data_at + length;
  if (hex) {
    if (!decode_hex(data, g.dots)) c.problem = "hex data holds a character that is not a hexadecimal digit";
    else if (pos < text.size() && text[pos] != '\r' && text[pos] != '\n')
      c.problem = "hex data longer than the header claims";
  } else {
    g.dots.assign(data.begin(), data.end());
  }
  // These checks leave an earlier problem in place, and a graphic that has dots goes on the page
  // even when one is reported.
  if (!open && c.problem.empty()) c.problem = "graphic outside a label";
  if (text.substr(pos, 2) != "\r\n" && c.problem.empty()) c.problem = "no CR LF after the graphic data";
  if (c.problem.empty() || !g.dots.empty()) page.graphics.push_back(std::move(g));
  result.commands.push_back(c);
  return true;
}

void decode_cpcl(Bytes s, Result &result) {
  const std::string_view text(reinterpret_cast<const char *>(s.data()), s.size());
  Page page;
  bool open = false;
  bool formed = false;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\r' || text[pos] == '\n') {
      ++pos;
      continue;
    }
    const size_t nl = text.find('\n', pos);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    // The line ends before its CR LF or bare LF: for "PW 384\r\n" at 0, nl is 7, end is 6 and next
    // is 8.
    const size_t end = (nl != std::string_view::npos && nl > pos && text[nl - 1] == '\r') ? nl - 1
                       : nl == std::string_view::npos                                    ? text.size()
                                                                                         : nl;
    const std::string_view line = text.substr(pos, end - pos);
    const std::string_view word = line.substr(0, line.find(' '));
    if (word == "EG" || word == "CG") {
      if (!decode_graphic(text, pos, line, next, page, open, result)) return;
      continue;
    }
    Command c;
    c.offset = pos;
    c.name = std::string(line.substr(0, 24));
    bool ok = true;
    if (word == "!") {
      const auto f = numbers(line.substr(1), ok);
      if (open) c.problem = "label header inside a label";
      // This text replaces the nested-label one. A sound header starts a fresh page and drops
      // graphics not yet printed; "! 0 200 200 240 1" gives a height of 240.
      if (!ok || f.size() != 5 || f[3] < 0) {
        c.problem = "malformed label header";
      } else {
        page = Page{};
        page.height = static_cast<uint64_t>(f[3]);
      }
      // A malformed header opens the label too, so the commands after it are not each reported as
      // outside a label.
      open = true;
      formed = false;
    } else if (word == "PW") {
      const auto f = numbers(line.substr(2), ok);
      if (ok && f.size() == 1 && f[0] >= 0) page.width = static_cast<uint64_t>(f[0]);
      else c.problem = "malformed PW";
    } else if (word == "FORM") {
      formed = true;
    } else if (word == "PRINT") {
      if (!open) c.problem = "PRINT outside a label";
      else if (!formed && c.problem.empty()) c.problem = "PRINT without FORM";
      // Each PRINT yields a page, even when it is reported as a problem.
      result.pages.push_back(std::move(page));
      page = Page{};
      open = false;
    } else {
      bool is_known = false;
      for (auto k : kCommands) is_known = is_known || k == word;
      if (!is_known) c.problem = "unknown command";
      else if (!open) c.problem = "command outside a label";
    }
    result.commands.push_back(std::move(c));
    pos = next;
  }
  if (open) result.fault(text.size(), "end of stream", "label not printed: no PRINT");
}

}  // namespace

const Decoder cpcl_decoder = {"cpcl", recognises_cpcl, decode_cpcl};

}  // namespace kelvo::inspect
