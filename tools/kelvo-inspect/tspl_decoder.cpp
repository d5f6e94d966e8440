// TSPL: text commands, one per line, and BITMAP commands whose raw (mode 0) or zlib (mode 3) rows
// follow the header directly. A 0 bit prints.
#include <array>
#include <string>

#include "decoders.h"

namespace kelvo::inspect {
namespace {

// BITMAP is missing from this list because decode_tspl branches to decode_bitmap before it looks a
// word up here, and recognises_tspl tests for it separately.
constexpr std::array<std::string_view, 13> kCommands = {"SIZE", "GAP", "BLINE", "SPEED", "DENSITY",
                                                        "DIRECTION", "REFERENCE", "OFFSET", "SHIFT", "SET",
                                                        "CLS", "PRINT", "SETCOLOR"};

std::string_view first_word(std::string_view line) { return line.substr(0, line.find(' ')); }

bool known(std::string_view word) {
  for (auto c : kCommands)
    if (c == word) return true;
  return false;
}

// Looks at no more than the first 64 bytes, so binary rows further on play no part. The first line
// must open with a known word; a stream that begins with a blank line gives an empty word and is
// not recognised.
bool recognises_tspl(Bytes s) {
  const std::string_view text(reinterpret_cast<const char *>(s.data()), std::min<size_t>(s.size(), 64));
  const std::string_view word = first_word(text.substr(0, text.find_first_of("\r\n")));
  return known(word) || word == "BITMAP";
}

// The end of the line starting at pos (at its "\r\n" or "\n"), and where the next one starts.
size_t line_end(std::string_view text, size_t pos, size_t &next) {
  const size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) {
    next = text.size();
    return text.size();
  }
  next = nl + 1;
  // The '\r' is looked for only after pos, so an empty line cannot end before it starts.
  return (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
}

struct Band {
  bool zlib = false;
  int64_t x = 0, y = 0;
  uint64_t widthBytes = 0, rows = 0;
};

// What carries over from one command to the next. The page collects bitmaps until PRINT moves it
// into the result; open tells whether page holds a label in progress or a moved-out leftover.
struct State {
  Result &result;
  Page page;
  bool open = false;
  uint8_t ink = kBlack;
  // One entry for each ink lets black and red bands alternate, each continuing the column of its
  // own colour. CLS and PRINT clear them, as a new label starts a new column.
  std::array<Band, 3> last{};  // by ink: the bitmap before, for the band order check
  explicit State(Result &r) : result(r) {}

  // Calling this again while a label is in progress changes nothing, so each bitmap can call it
  // without losing the ones before.
  void open_page() {
    if (!open) page = Page{};
    open = true;
  }
};

// "BITMAP x,y,widthBytes,rows,mode," (+ "length," for mode 3), data, "\r\n". False: cannot go on.
bool decode_bitmap(std::string_view text, size_t &pos, State &st) {
  Command c;
  c.offset = pos;
  c.name = "BITMAP";
  c.graphic = true;
  // Seven characters are "BITMAP " with its space, which the caller has already matched.
  size_t at = pos + 7;
  std::array<int64_t, 6> f{};
  size_t count = 0;
  while (count < 6) {
    const size_t comma = text.find(',', at);
    // A number longer than 24 characters is refused, so a damaged header does not take a comma
    // deep in the binary rows for its own.
    if (comma == std::string_view::npos || comma - at > 24 || !parse_int(text.substr(at, comma - at), f[count])) {
      c.problem = "malformed BITMAP header";
      st.result.commands.push_back(c);
      return false;
    }
    at = comma + 1;
    ++count;
    // Once five numbers are read the mode is known. Only mode 3 goes on to a sixth, the length;
    // for the others the data starts right after the fifth comma.
    if (count == 5 && f[4] != 3) break;
  }
  const int64_t x = f[0], y = f[1], mode = f[4];
  // The limits keep the product of width and rows below 2^40, so c.raw cannot overflow.
  if (f[2] < 0 || f[3] < 0 || f[2] > 0xFFFF || f[3] > 0xFFFFFF) {
    c.problem = "bitmap size out of range";
    st.result.commands.push_back(c);
    return false;
  }
  const uint64_t wb = static_cast<uint64_t>(f[2]), rows = static_cast<uint64_t>(f[3]);
  c.x = x;
  c.y = y;
  c.width = wb * 8;
  c.height = rows;
  c.raw = wb * rows;
  const bool zlib = mode == 3;
  if (zlib) {
    c.name = "BITMAP zlib";
    if (f[5] < 0) {
      c.problem = "negative data length";
      st.result.commands.push_back(c);
      return false;
    }
    c.compressed = static_cast<uint64_t>(f[5]);
  }
  const uint64_t length = zlib ? c.compressed : c.raw;
  // Compared with what is left instead of adding length to at, since a huge length from the header
  // could wrap the sum.
  if (length > text.size() - at) {
    c.problem = "data cut short: " + std::to_string(text.size() - at) + " of " + std::to_string(length) + " bytes";
    st.result.commands.push_back(c);
    return false;
  }
  const auto data = Bytes(reinterpret_cast<const uint8_t *>(text.data()) + at, length);
  // pos moves past the data before the mode is judged, so an unsupported mode still lets the
  // caller read the next command.
  pos = at + length;
  if (text.substr(pos, 2) == "\r\n") {
    pos += 2;
  } else {
    c.problem = "no CR LF after the bitmap data";
  }
  Graphic g;
  g.x = x;
  g.y = y;
  g.widthBytes = wb;
  g.rows = rows;
  g.ink = st.ink;
  bool have = false;
  if (mode == 0) {
    g.dots.assign(data.begin(), data.end());
    have = true;
  } else if (zlib) {
    std::string why;
    have = inflate_exact(data, c.raw, g.dots, why);
    if (!have && c.problem.empty()) c.problem = why;
  } else if (c.problem.empty()) {
    c.problem = "unsupported BITMAP mode " + std::to_string(mode);
  }
  Band &prev = st.last[st.ink];
  // Only a zlib band after a zlib band of the same ink is checked. With the previous one at y 0
  // and 200 rows high, this one must have y 200, the same x and the same width.
  if (zlib && prev.zlib && c.problem.empty() &&
      (x != prev.x || wb != prev.widthBytes || y != prev.y + static_cast<int64_t>(prev.rows)))
    c.problem = "band does not follow the previous band (expected " + std::to_string(prev.x) + "," +
                std::to_string(prev.y + static_cast<int64_t>(prev.rows)) + ")";
  // Stored even when this band has a problem, so one misplaced band is reported once and the next
  // is measured from where it really lay.
  prev = Band{zlib, x, y, wb, rows};
  if (have) {
    // Graphics hold 1 for a printed dot, so a row byte FE, which prints its last dot, becomes 01.
    for (uint8_t &b : g.dots) b = static_cast<uint8_t>(~b);  // TSPL prints 0 bits
    st.open_page();
    st.page.graphics.push_back(std::move(g));
  }
  st.result.commands.push_back(c);
  return true;
}

void decode_tspl(Bytes s, Result &result) {
  const std::string_view text(reinterpret_cast<const char *>(s.data()), s.size());
  State st(result);
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\r' || text[pos] == '\n') {
      ++pos;
      continue;
    }
    if (text.substr(pos, 7) == "BITMAP ") {
      // After a broken header or short data the start of the next command is unknown, so reading
      // ends here, without the check for an unprinted label.
      if (!decode_bitmap(text, pos, st)) return;
      continue;
    }
    size_t next = 0;
    const size_t end = line_end(text, pos, next);
    const std::string_view line = text.substr(pos, end - pos);
    Command c;
    c.offset = pos;
    c.name = std::string(line.substr(0, 24));
    const std::string_view word = first_word(line);
    if (!known(word)) {
      c.problem = "unknown command";
    } else if (word == "CLS") {
      // Starts the label afresh but leaves the ink as it was; only SETCOLOR changes that.
      st.open_page();
      st.page.graphics.clear();
      st.last = {};
    } else if (word == "SETCOLOR") {
      if (line == "SETCOLOR BLACK") st.ink = kBlack;
      else if (line.starts_with("SETCOLOR RED")) st.ink = kRed;
      else c.problem = "unknown colour";
    } else if (word == "PRINT") {
      // A PRINT with no bitmap before it still yields a page, an empty one.
      st.open_page();
      result.pages.push_back(std::move(st.page));
      st.open = false;
      st.last = {};
    }
    // Both positions equal the text's size only when the last line has no '\n' at all; a final
    // line that ends in one has end before it.
    if (next == text.size() && end == text.size() && c.problem.empty()) c.problem = "line does not end in CR LF";
    result.commands.push_back(std::move(c));
    pos = next;
  }
  if (st.open) result.fault(text.size(), "end of stream", "label not printed: no PRINT after its bitmaps");
}

}  // namespace

const Decoder tspl_decoder = {"tspl", recognises_tspl, decode_tspl};

}  // namespace kelvo::inspect
