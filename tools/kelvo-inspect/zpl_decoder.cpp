// ZPL: "^XA" ... "^XZ" formats whose ^GFA fields hold the dots as hexadecimal text or as Z64
// (zlib, Base64, CRC-16). A 1 bit prints. A "^^XX" line may come first.
#include <array>
#include <string>

#include "decoders.h"

namespace kelvo::inspect {
namespace {

// Compared with exactly three characters, the prefix and two letters. A command listed here
// without a branch in decode_zpl is accepted and has no effect.
constexpr std::array<std::string_view, 16> kCommands = {"^XA", "^XZ", "^LH", "^MN", "^LS", "^PO", "^PW", "^LL",
                                                        "^PR", "~SD", "^FO", "^GF", "^FS", "^PQ", "^FX", "~TA"};

// Blanks and line ends before the first command are passed over; a stream of nothing else is not
// recognised.
bool recognises_zpl(Bytes s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i < s.size() && (s[i] == '^' || s[i] == '~');
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  return v;
}

// The page lives from ^XA to ^XZ. ^LH sets the home position and ^FO the field position, and a
// graphic lies at their sum: home 10,20 and field 5,100 put it at 15,120.
struct State {
  Result &result;
  Page page;
  bool open = false;
  int64_t home_x = 0, home_y = 0, field_x = 0, field_y = 0;
  bool have_field = false;
  bool have_last = false;
  Graphic last;  // position and size of the field before, for the band order check
  explicit State(Result &r) : result(r) {}
};

// ok is set on both outcomes, so the caller need not prepare it. Parameters after the second are
// ignored, and with fewer than two both numbers stay 0.
std::pair<int64_t, int64_t> two_numbers(std::string_view params, bool &ok) {
  const auto parts = split(params, ',');
  int64_t a = 0, b = 0;
  ok = parts.size() >= 2 && parse_int(parts[0], a) && parse_int(parts[1], b);
  return {a, b};
}

// Expects "A,bytes,total,widthBytes,data". A bad header ends the work at once, but later problems
// are only noted, so that the size and place still reach the record and the band check.
void decode_graphic(std::string_view params, Command &c, State &st) {
  c.graphic = true;
  const auto parts = split(params, ',');
  int64_t bytes = 0, total = 0, wb = 0;
  // wb must be above zero because the row count is found by dividing by it.
  if (parts.size() < 5 || parts[0] != "A" || !parse_int(parts[1], bytes) || !parse_int(parts[2], total) ||
      !parse_int(parts[3], wb) || total < 0 || wb <= 0) {
    c.problem = "malformed ^GF header";
    return;
  }
  // The data is everything after the fourth comma.
  size_t at = 0;
  // Each turn steps just past the next comma. The data is cut from params and not taken from
  // parts[4], so that a comma inside it would stay part of it.
  for (int i = 0; i < 4; ++i) at = params.find(',', at) + 1;
  const std::string_view data = params.substr(at);
  c.x = st.home_x + st.field_x;
  c.y = st.home_y + st.field_y;
  c.width = static_cast<uint64_t>(wb) * 8;
  // A total of 4800 bytes at 60 bytes a row gives 80 rows; a remainder is dropped here and
  // reported below.
  c.height = static_cast<uint64_t>(total / wb);
  c.raw = static_cast<uint64_t>(total);
  if (!st.have_field) c.problem = "graphic without ^FO";
  if (total % wb != 0 && c.problem.empty()) c.problem = "byte count is not whole rows";
  Graphic g;
  g.x = c.x;
  g.y = c.y;
  g.widthBytes = static_cast<uint64_t>(wb);
  g.rows = c.height;
  bool have = false;
  std::string why;
  if (data.starts_with(":Z64:") || data.starts_with(":B64:")) {
    const bool z64 = data[1] == 'Z';
    c.name = z64 ? "^GFA Z64" : "^GFA B64";
    // The last colon parts the Base64 text from the CRC. The prefix itself ends with a colon at
    // position 4, so a result below 5 means that no further colon, and so no CRC, follows.
    const size_t colon = data.rfind(':');
    const std::string_view text = data.substr(5, colon >= 5 ? colon - 5 : 0);
    const std::string_view crc_text = colon >= 5 ? data.substr(colon + 1) : std::string_view();
    std::vector<uint8_t> binary;
    // -1 stands for an unreadable CRC and sticks once a bad character is met. Small letters count
    // as bad. "3FA0" runs through 3, 63 and 1018 to 16288.
    int64_t crc = -1;
    if (crc_text.size() == 4) {
      crc = 0;
      for (const char ch : crc_text) {
        const int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
        if (d < 0) crc = -1;
        if (crc >= 0) crc = crc * 16 + d;
      }
    }
    // The CRC covers the Base64 characters and not the decoded bytes, so it is checked before
    // anything is decoded. The first test that fails supplies the reason.
    if (colon < 5) {
      why = "no CRC after the Base64 text";
    } else if (crc < 0) {
      why = "CRC is not four hexadecimal digits";
    } else if (static_cast<uint16_t>(crc) != crc16_xmodem(text)) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "CRC mismatch: field says %04X, text gives %04X", static_cast<unsigned>(crc),
                    crc16_xmodem(text));
      why = msg;
    } else if (!decode_base64(text, binary)) {
      why = "bad Base64 text";
    } else if (z64) {
      // Set before inflating, so the record shows the compressed size even when the inflation
      // fails.
      c.compressed = binary.size();
      have = inflate_exact(binary, c.raw, g.dots, why);
    } else if (binary.size() != c.raw) {
      why = "B64 data holds " + std::to_string(binary.size()) + " bytes, header claims " + std::to_string(c.raw);
    } else {
      g.dots = std::move(binary);
      have = true;
    }
  } else {
    c.name = "^GFA hex";
    // Each byte takes two digits and nothing may stand between them: 4800 bytes need exactly 9600
    // characters.
    if (data.size() != c.raw * 2) {
      why = "hex field holds " + std::to_string(data.size()) + " digits, expected " + std::to_string(c.raw * 2);
    } else if (!decode_hex(data, g.dots)) {
      why = "hex field holds a character that is not a hexadecimal digit";
    } else {
      have = true;
    }
  }
  // Differing counts are reported, but have stays as it was, so dots that decoded are still drawn.
  if (bytes != total && why.empty()) why = "the two byte counts differ";
  // A problem found before decoding, such as a missing ^FO, takes precedence over why.
  if (c.problem.empty()) c.problem = why;
  // From the second graphic of a format on, each must start where the one before ended: after y 20
  // with 80 rows the next y is 100. Skipped when another problem is already noted.
  if (st.have_last && c.problem.empty() &&
      (g.x != st.last.x || g.widthBytes != st.last.widthBytes || g.y != st.last.y + static_cast<int64_t>(st.last.rows)))
    c.problem = "band does not follow the previous band (expected " + std::to_string(st.last.x) + "," +
                std::to_string(st.last.y + static_cast<int64_t>(st.last.rows)) + ")";
  // Only the place and size are remembered, whether or not the dots decoded, so the next band is
  // compared with this one.
  st.have_last = true;
  st.last.x = g.x;
  st.last.y = g.y;
  st.last.widthBytes = g.widthBytes;
  st.last.rows = g.rows;
  if (have) st.page.graphics.push_back(std::move(g));
}

void decode_zpl(Bytes s, Result &result) {
  const std::string_view text(reinterpret_cast<const char *>(s.data()), s.size());
  State st(result);
  size_t pos = 0;
  while (pos < text.size()) {
    const char ch = text[pos];
    if (ch == '\r' || ch == '\n' || ch == ' ') {
      ++pos;
      continue;
    }
    Command c;
    c.offset = pos;
    // Must come before the search for the next '^' or '~', which would find the second caret and
    // cut the command to a single character.
    if (text.substr(pos, 4) == "^^XX") {
      c.name = "^^XX";
      result.commands.push_back(c);
      pos += 4;
      continue;
    }
    // A command runs up to the next prefix character, wherever the lines break, so graphic data
    // may span several lines.
    const size_t next = text.find_first_of("^~", pos + 1);
    const size_t end = next == std::string_view::npos ? text.size() : next;
    if (ch != '^' && ch != '~') {
      c.name = std::string(trim(text.substr(pos, std::min<size_t>(end - pos, 24))));
      c.problem = "text outside a command";
      result.commands.push_back(c);
      pos = end;
      continue;
    }
    const std::string_view name = text.substr(pos, 3);
    // Without the test, the length subtracted for a command shorter than three characters would
    // wrap round.
    const std::string_view params = end > pos + 3 ? trim(text.substr(pos + 3, end - pos - 3)) : std::string_view();
    c.name = std::string(trim(text.substr(pos, std::min<size_t>(end - pos, 24))));
    bool ok = true;
    bool is_known = false;
    for (auto k : kCommands) is_known = is_known || k == name;
    if (!is_known) {
      c.problem = "unknown command";
    } else if (name == "^XA") {
      // A second ^XA is reported and then obeyed: the graphics gathered since the first one are
      // dropped and the positions forgotten.
      if (st.open) c.problem = "^XA inside a format";
      st.page = Page{};
      st.open = true;
      st.home_x = st.home_y = 0;
      st.have_field = st.have_last = false;
    } else if (!st.open) {
      // Outside a format a known command is recorded with its problem but has no effect on the
      // state.
      c.problem = "command outside ^XA ... ^XZ";
    } else if (name == "^XZ") {
      result.pages.push_back(std::move(st.page));
      st.open = false;
    } else if (name == "^LH") {
      auto [x, y] = two_numbers(params, ok);
      st.home_x = x;
      st.home_y = y;
    } else if (name == "^FO") {
      auto [x, y] = two_numbers(params, ok);
      st.field_x = x;
      st.field_y = y;
      // After malformed numbers the field counts as not placed, so a following graphic is reported
      // as lacking its ^FO.
      st.have_field = ok;
    } else if (name == "^PW" || name == "^LL") {
      int64_t v = 0;
      ok = parse_int(params, v) && v >= 0;
      (name == "^PW" ? st.page.width : st.page.height) = static_cast<uint64_t>(v);
    } else if (name == "^GF") {
      decode_graphic(params, c, st);
    }
    if (!ok && c.problem.empty()) c.problem = "malformed parameters";
    result.commands.push_back(std::move(c));
    pos = end;
  }
  if (st.open) result.fault(text.size(), "end of stream", "format not closed by ^XZ");
}

}  // namespace

const Decoder zpl_decoder = {"zpl", recognises_zpl, decode_zpl};

}  // namespace kelvo::inspect
