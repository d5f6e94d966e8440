// kelvo-printer-sim: plays a printer of the packet protocol for the device tests and for trying
// kelvo-device without hardware. It listens on a pseudo-terminal or on a TCP port of 127.0.0.1,
// prints where on its first line, decodes the host's frames, answers every device command from a
// small state in the printers' reply formats, runs the printer's side of the handshake, writes
// received pages (PNG) and downloads into --out, and plays faults on request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "devmgmt/md5.h"
#include "kelvo/kelvo.h"
#include "protocol/frame.h"
#include "protocol/state.h"
#include "protocol/stream_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace proto = kelvo::protocol;

// Challenge acts inside the handshake, where answer() spoils the digest. The others act in
// send_reply() on replies after the handshake, so the connection itself succeeds first.
enum class Fault { None, Crc, Challenge, Drop, Late, Noise, WrongType, Close };

// Filled from the command line in main() and read-only after that.
struct Config {
  uint32_t odm = 28;
  bool pty = false;
  int port = 0;
  // When empty, pages and downloads are still taken in and answered, but nothing is written.
  std::string out_dir;
  Fault fault = Fault::None;
  uint32_t fault_after = 0;  // replies after the handshake that go out sound first
  int late_ms = 0;
  // How many reports each connection gets once its handshake is complete.
  uint32_t reports = 0;
  int report_interval_ms = 50;
  // Told to the host in the reply to 1/1 as two bytes, so it has to stay below 65536.
  uint32_t packet_size = 2048;
  uint32_t width = 0;  // 0: by ODM type
  // Also goes into the handshake key and the challenge reply, not just into the answers that show
  // it.
  std::string sn = "KV20SIM0001";
  std::string status_file;  // "PRINT-STATUS BATTERY-PERCENT", read again for every state question
};

// What the printer keeps.
struct State {
  // Kept across connections, so a later run of the tool reads back what an earlier one set.
  // Command 1/24 puts all of it back to these defaults, the page count included, after which the
  // next page is page-1.png again.
  std::string name = "M20-SIM", firmware = "V1.2.3", hardware = "H1.0", mcu = "KV32F1";
  // Temperature and fallback are in tenths: 301 is shown as 30.1, and a fallback set to 40 as 4.0.
  uint16_t shutdown_time = 30, temperature = 301, fallback = 25, ad_value = 512;
  uint16_t battery_voltage = 412, battery_percent = 865;  // 4.12 V, 86.5 %
  uint8_t battery_state = 1, coarse = 8, fine = 0, speed = 3, paper_type = 1, silent = 0, cut_alert = 0;
  uint16_t paper_length = 400;  // 40.0 mm
  // Mileage is in tenths as well, 12345 for 1234.5. The print status is 32 bits here, but its
  // replies carry the low 16.
  uint32_t mileage = 12345, clock = 0, print_status = 0;
  std::string ssid = "office", password = "secret", bt_name = "M20-SIM-BT", bt_mac = "DC:0D:30:12:34:56";
  uint8_t wifi_mac[6] = {0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  std::map<int, uint8_t> button_enable;  // button -> state
  uint8_t offline_print = 0;
  uint32_t pages = 0, downloads = 0;
};

Config cfg;
State st;

// The state bits and battery level a test wants the printer to report, when the file is there.
void read_status_file() {
  if (cfg.status_file.empty()) return;
  std::ifstream in(cfg.status_file);
  uint32_t status = 0;
  double percent = 0;
  // Both numbers must be read before either is used, so a missing or half-written file leaves the
  // previous values in place.
  if (!(in >> status >> percent)) return;
  st.print_status = status;
  // Turned into tenths of a percent; the added 0.5 rounds where the cast alone would cut off, so
  // 86.5 becomes 865.
  st.battery_percent = static_cast<uint16_t>(percent * 10 + 0.5);
}

// ---- Reply frames ----

void put16(Bytes &b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
// Low half first, so the four bytes are little-endian: 3600, 0x0E10, goes out as 10 0E 00 00.
void put32(Bytes &b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }
// One item is a tag byte, a two-byte little-endian length and the value. Tag 2 with num(865, 2)
// gives 02 02 00 61 03, the layout that items() takes apart again.
void tlv(Bytes &b, uint8_t tag, const Bytes &value) {
  b.push_back(tag);
  put16(b, static_cast<uint32_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}
// The lowest given number of bytes, little-endian; higher ones are dropped. num(412, 2) is 9C 01.
Bytes num(uint32_t v, int bytes) {
  Bytes b;
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One frame of the printer: reply type 0x21 (answer), 0x10 (report) or any other on request.
Bytes frame(uint8_t cmd, uint8_t sub, const Bytes &data, uint8_t type) {
  // The type is split into its two halves, so 0x21 becomes 2 and 1. The size field has 16 bits,
  // which limits the data of one frame to 65535 bytes.
  KVCmdHeader h{cmd, sub, getEncryptType(), uint8_t(type >> 4), uint8_t(type & 0x0F), uint16_t(data.size())};
  uint32_t length = 0;
  // The library's own frame builder serves the printer's side too. It returns a buffer that the
  // caller must release with free, hence the copy into out before that.
  uint8_t *f = HAL_KV_Protocol_PacketBuid(h, data.empty() ? nullptr : data.data(), &length);
  Bytes out(f, f + length);
  std::free(f);
  return out;
}

// ---- The link ----

int g_listen = -1, g_fd = -1, g_pty_slave = -1;

// write may take part of the data, so the loop goes on from where it stopped. When the link is
// full it waits up to 100 ms for room and tries again; any other error gives false, and callers
// leave it to the main loop to notice a dead link.
bool write_all(const Bytes &b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(g_fd, b.data() + done, b.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{g_fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Setting g_fd to -1 is the sign to on_frame() and the main loop that the client is gone and the
// next one may be accepted. In pty mode the call does not return.
void drop_client() {
  if (cfg.pty) std::exit(0);  // a pseudo-terminal hangs up only by going away
  ::close(g_fd);
  g_fd = -1;
}

// ---- Session and faults ----

uint32_t g_commands = 0;       // commands of this connection, image frames left out
// Set after the reply to the last handshake command. Until then no report is sent and no fault but
// Challenge takes effect.
bool g_connected = false;
uint32_t g_after = 0;          // replies since the handshake
// Loaded from cfg.reports whenever a handshake completes, and counted down by the main loop.
uint32_t g_reports_left = 0;
std::chrono::steady_clock::time_point g_next_report;

// Must match the number of commands the host sends to connect. With too high a number the host's
// first real command would still count as handshake, and faults and reports would start late.
uint32_t handshake_commands() { return cfg.odm == 163 || cfg.odm == 30 ? 4 : 7; }

void send_reply(uint8_t cmd, uint8_t sub, const Bytes &data, uint8_t type = 0x21) {
  // The count goes last in the chain, so it moves only when connected and with a fault of this
  // kind chosen. With --fault-after 2 the replies numbered 0 and 1 go out sound, and number 2 and
  // all later ones are faulty.
  const bool faulty = g_connected && cfg.fault != Fault::None && cfg.fault != Fault::Challenge && g_after++ >= cfg.fault_after;
  if (!faulty) {
    write_all(frame(cmd, sub, data, type));
    return;
  }
  switch (cfg.fault) {
    case Fault::Drop:
      std::fprintf(stderr, "sim: dropped the reply to %u/%u\n", cmd, sub);
      return;
    case Fault::Close:
      std::fprintf(stderr, "sim: closing the link instead of answering %u/%u\n", cmd, sub);
      // g_fd is -1 after this, so on_frame() has to check it before it goes on with the session.
      drop_client();
      return;
    case Fault::Late:
      // The whole simulator sleeps here, so no report or other reply can overtake the late one.
      std::this_thread::sleep_for(std::chrono::milliseconds(cfg.late_ms));
      write_all(frame(cmd, sub, data, type));
      return;
    case Fault::Noise: {
      // Stray bytes on both sides of a sound frame: the host has to pick the frame out and cope
      // with the rest before its next reply.
      write_all({0x00, 0x55, 0xFF, 0x1E, 0x42, 0x00});
      write_all(frame(cmd, sub, data, type));
      write_all({0x7E, 0x00});
      return;
    }
    case Fault::WrongType:
      // The frame is well formed and holds the right data; just the type differs, to the one also
      // used for a wrong key and an incomplete download.
      write_all(frame(cmd, sub, data, 0x22));
      return;
    case Fault::Crc: {
      Bytes f = frame(cmd, sub, data, type);
      // XOR with a value other than zero is sure to change the last byte, while the header and
      // length stay right, so the host still finds the whole frame and rejects it by its checksum.
      f.back() ^= 0x5A;
      write_all(f);
      return;
    }
    // None and Challenge do not count as faulty above, so they do not get here.
    default:
      return;
  }
}

// ---- Images and downloads ----

Bytes g_image;  // image frames since the last other command

bool write_png(const std::string &path, const proto::StreamPage &page) {
  // Starts as white paper, so only the black dots need to be set.
  Bytes grey(size_t(page.width) * page.height, 255);
  // Rows are packed eight dots to a byte with the leftmost in the highest bit: dot 10 is bit 5 of
  // byte 1. A set bit is black and becomes 0. Where the data ends before the page does, the rest
  // stays white.
  const size_t row_bytes = page.width / 8;
  for (uint32_t y = 0; y < page.height; ++y)
    for (uint32_t x = 0; x < page.width; ++x)
      if (page.dots.size() > y * row_bytes + x / 8 && (page.dots[y * row_bytes + x / 8] >> (7 - x % 8) & 1))
        grey[size_t(y) * page.width + x] = 0;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = page.width;
  img.height = page.height;
  img.format = PNG_FORMAT_GRAY;
  return png_image_write_to_file(&img, path.c_str(), 0, grey.data(), 0, nullptr) != 0;
}

// Image frames are gathered and read as one stream, since a page is spread over many of them.
// on_frame() calls this at the next other command; with nothing gathered it returns at once.
void flush_image() {
  if (g_image.empty()) return;
  const proto::StreamReport report = proto::read_protocol_stream(g_image);
  g_image.clear();
  // A problem in the frames is logged and nothing more; pages that could be read are still
  // written.
  for (const proto::StreamCommand &c : report.commands)
    if (!c.problem.empty()) std::fprintf(stderr, "sim: image frames: %s: %s\n", c.name.c_str(), c.problem.c_str());
  for (const proto::StreamPage &page : report.pages) {
    // Counted even if no file is written, so the number in a name is the page's place in the run
    // since the last reset.
    ++st.pages;
    const std::string path = cfg.out_dir + "/page-" + std::to_string(st.pages) + ".png";
    if (!cfg.out_dir.empty() && write_png(path, page))
      std::fprintf(stderr, "sim: page %u x %u written to %s\n", page.width, page.height, path.c_str());
  }
}

// The one download in progress; a new start replaces it. The data buffer has its full length from
// the start, and each part is copied to the position it names.
struct Download {
  bool active = false;
  uint32_t type = 0, length = 0, received = 0;
  std::string name;
  Bytes data;
} g_down;

// Only letters, digits, '.', '-' and '_' of the printer-side name reach the file system.
std::string safe_name(const std::string &name) {
  std::string out;
  // isalnum is undefined for negative values, which char can hold for bytes above 127, hence the
  // cast. The name "../fw 1.bin" becomes ".._fw_1.bin" and then, with its first dot replaced,
  // "_._fw_1.bin".
  for (char c : name) out += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  while (!out.empty() && out[0] == '.') out[0] = '_';
  return out.empty() ? "unnamed" : out;
}

// Items of a tag-length-value list.
std::map<uint8_t, Bytes> items(std::span<const uint8_t> d) {
  std::map<uint8_t, Bytes> out;
  // An item needs at least its three header bytes. The list ends quietly at an item that claims
  // more than is left, and for a repeated tag the last value stays.
  for (size_t i = 0; i + 3 <= d.size();) {
    const uint32_t n = d[i + 1] | d[i + 2] << 8;
    if (i + 3 + n > d.size()) break;
    out[d[i]] = Bytes(d.begin() + i + 3, d.begin() + i + 3 + n);
    i += 3 + n;
  }
  return out;
}
// Little-endian, at most four bytes; an empty value gives 0, so a tag that was not sent reads as
// zero.
uint32_t le(const Bytes &b) {
  uint32_t v = 0;
  for (size_t i = 0; i < b.size() && i < 4; ++i) v |= uint32_t(b[i]) << (8 * i);
  return v;
}

// Sub-command 1 opens a download, 3 brings a part and 2 closes it. Each gets a reply of its own
// from here.
void download(uint8_t sub, std::span<const uint8_t> d) {
  if (sub == 1) {
    // Indexing the map with a missing tag yields an empty value, so a start without a length
    // announces 0 bytes.
    auto it = items(d);
    g_down = {};
    g_down.active = true;
    g_down.type = le(it[1]);
    g_down.length = le(it[2]);
    g_down.name = std::string(it[3].begin(), it[3].end());
    g_down.data.assign(g_down.length, 0);
    send_reply(2, 1, num(1, 2));
  } else if (sub == 3) {
    // A part has its size in bytes 2 and 3, its position in bytes 4 to 7 and the data from byte 8.
    // Shorter input gives zeros here and is refused by the length check that follows.
    const uint32_t k = d.size() >= 8 ? (d[2] | d[3] << 8) : 0, pos = d.size() >= 8 ? le(Bytes(d.begin() + 4, d.begin() + 8)) : 0;
    // The sum is made in 64 bits, because position 0xFFFFFFFF and size 2 would wrap to 1 in 32
    // bits and pass. For a file of 1000 bytes the last part has 768 + 232 = 1000 and just fits.
    if (!g_down.active || d.size() < 8 + size_t(k) || uint64_t(pos) + k > g_down.length) {
      send_reply(2, 3, num(2, 2));
      return;
    }
    std::copy(d.begin() + 8, d.begin() + 8 + k, g_down.data.begin() + pos);
    g_down.received += k;
    send_reply(2, 3, num(1, 2));
  } else if (sub == 2) {
    // The file is written at the close and only when the sizes of the parts add up to the
    // announced length, so a download that was cut off leaves nothing behind.
    const bool complete = g_down.active && g_down.received == g_down.length;
    if (complete && !cfg.out_dir.empty()) {
      ++st.downloads;
      const std::string path = cfg.out_dir + "/download-" + safe_name(g_down.name);
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(g_down.data.data()), g_down.data.size());
      std::fprintf(stderr, "sim: download of type %u, %u bytes, written to %s\n", g_down.type, g_down.length, path.c_str());
    }
    // Closed in either case; a part that comes after this is refused until a new start.
    g_down.active = false;
    send_reply(2, 2, {}, complete ? 0x21 : 0x22);
  }
}

// ---- Handshake ----

std::string key_text() {
  // The middle 16 of the 32 hex digits of an MD5 over the serial number and the configured text.
  // The host must send the same characters in command 1/2, and the challenge reply is built on
  // them too.
  const proto::Secrets *s = proto::secrets();
  return kelvo::devmgmt::md5_hex(cfg.sn + (s ? s->authKeyText : "")).substr(8, 16);
}

// A --width on the command line comes before the width that goes with the ODM type.
uint32_t max_width() { return cfg.width ? cfg.width : cfg.odm == 163 || cfg.odm == 30 ? 96 : 384; }

// ---- Commands ----

void answer(uint8_t cmd, uint8_t sub, std::span<const uint8_t> d) {
  // Reading past the end of the data gives 0, so a short command needs no check of its own in the
  // cases below.
  auto u8at = [&](size_t i) { return i < d.size() ? d[i] : uint8_t{0}; };
  auto u16at = [&](size_t i) { return uint16_t(u8at(i) | u8at(i + 1) << 8); };
  // Each case fills r or leaves it empty, and one send_reply() at the end sends it. A command
  // unknown here therefore gets an empty answer, not silence.
  Bytes r;
  if (cmd == 1) {
    switch (sub) {
      case 1: tlv(r, 1, num(2, 1)), tlv(r, 2, num(1, 1)), tlv(r, 3, num(cfg.packet_size, 2)); break;
      case 2:
        if (std::string(d.begin(), d.end()) != key_text()) {
          std::fprintf(stderr, "sim: the host's key is wrong\n");
          // Returns at once, since the common reply at the end would otherwise follow this refusal
          // as a second one.
          return send_reply(1, 2, {}, 0x22);
        }
        break;
      case 3:
        r = text("{\"DevName\":\"" + st.name + "\",\"Firmware\":\"" + st.firmware + "\",\"HWVer\":\"" + st.hardware +
                 "\",\"SN\":\"" + cfg.sn + "\"}");
        break;
      case 4:
        tlv(r, 1, num(20, 1)), tlv(r, 2, num(58, 1)), tlv(r, 3, num(203, 2)), tlv(r, 4, num(max_width(), 2));
        break;
      case 5: r = text("{\"maxPx\":\"" + std::to_string(max_width()) + "\"}"); break;
      case 6: r = text(cfg.sn); break;
      case 8: r = text(st.name); break;
      case 10:
        tlv(r, 1, text(st.hardware)), tlv(r, 2, text(st.mcu)), tlv(r, 3, num(1, 1)), tlv(r, 4, num(5000, 2));
        break;
      case 11: r = text(st.firmware); break;
      case 12: r = num(st.shutdown_time, 2); break;
      case 13: st.shutdown_time = u16at(0); break;
      case 14:
        // Read again at each question, so a test can change the file while the simulator runs.
        read_status_file();
        tlv(r, 1, num(st.battery_voltage, 2)), tlv(r, 2, num(st.battery_percent, 2)), tlv(r, 3, num(st.battery_state, 1));
        break;
      case 16: r = num(st.temperature, 2); break;
      case 19: read_status_file(), tlv(r, 1, num(st.print_status, 2)), tlv(r, 2, num(st.battery_state, 1)); break;
      case 20: case 21: case 22: break;
      case 24: st = State{}; break;
      case 23: {
        // The code starts after three bytes; min keeps the iterator inside shorter data, which
        // then gives an empty code.
        const std::string code(d.begin() + std::min<size_t>(3, d.size()), d.end());
        std::string md5 = kelvo::devmgmt::md5_hex(code + key_text());
        // Changes the first hex digit to one that is sure to differ: 0 becomes 1, anything else
        // becomes 0.
        if (cfg.fault == Fault::Challenge) md5[0] = md5[0] == '0' ? '1' : '0';
        tlv(r, 1, text(code)), tlv(r, 2, text(md5)), tlv(r, 3, text(cfg.sn)), tlv(r, 4, text("AC" + cfg.sn));
        break;
      }
      case 25: st.clock = d.size() >= 4 ? le(Bytes(d.begin(), d.begin() + 4)) : 0; break;
      case 30: break;
      case 35: r = text("/ota/m20.bin"); break;
      case 80: st.button_enable[u8at(0)] = u8at(1); r = num(1, 1); break;
      // A button not set before is added to the map with state 0 by this lookup.
      case 81: r = {u8at(0), st.button_enable[u8at(0)], 1, 2}; break;
      case 82: r = num(1, 1); break;
      case 83: r = {1, 3}; break;
      default: break;
    }
  } else if (cmd == 2) {
    // download() sends its own replies, so this must not run on to the one at the end.
    return download(sub, d);
  } else if (cmd == 3) {
    if (sub == 2) {
      auto it = items(d);
      st.ssid.assign(it[1].begin(), it[1].end());
      st.password.assign(it[2].begin(), it[2].end());
    } else if (sub == 4 && d.size() == 6) {
      std::memcpy(st.wifi_mac, d.data(), 6);
    } else if (sub == 6) {
      tlv(r, 1, text(st.ssid)), tlv(r, 2, text(st.password));
    } else if (sub == 7) {
      tlv(r, 1, {192, 168, 1, 100}), tlv(r, 2, Bytes(st.wifi_mac, st.wifi_mac + 6)), tlv(r, 3, {255, 255, 255, 0});
      tlv(r, 4, {192, 168, 1, 1}), tlv(r, 5, num(9100, 2)), tlv(r, 6, num(1, 1));
    }
  } else if (cmd == 4) {
    switch (sub) {
      case 1: r = text(st.bt_name); break;
      case 2: st.bt_name.assign(d.begin(), d.end()); break;
      case 3: r = text(st.bt_mac); break;
      case 5: r = text("0000"); break;
      case 7: r = num(115200, 4); break;
      case 9: r = text("BT5.0"); break;
      case 13: tlv(r, 1, num(1, 1)), tlv(r, 2, num(1, 1)); break;
      case 14: r = num(1, 1); break;
      default: break;
    }
  } else if (cmd == 5) {
    switch (sub) {
      case 1: r = {0, 0, 0, 0, 1, 16}; break;
      case 3: r = {st.coarse, st.fine}; break;
      // Byte 0 of the command is not used; "12,3" from the host arrives as 12 in byte 1 and 3 in
      // byte 2.
      case 4: st.coarse = u8at(1), st.fine = u8at(2); break;
      case 6: r = {st.speed}; break;
      case 7: st.speed = u8at(0); break;
      case 15: tlv(r, 1, num(1, 1)), tlv(r, 2, text("TPH-203")); break;
      case 16: r = {st.paper_type}, put16(r, st.paper_length); break;
      case 17: st.paper_type = u8at(0); break;
      case 18: r = {1, st.paper_type, 0}, put16(r, st.paper_length); break;
      case 20: r = {0, 0, 0}; break;
      case 21: r = {0, 0, 0}; break;
      case 23: r = num(st.mileage, 4); break;
      // The value sent along is not looked at: the command sets the counter to zero.
      case 24: st.mileage = 0; break;
      case 27: st.fallback = u16at(0); break;
      case 28: r = num(st.fallback, 2); break;
      case 30: r = num(st.ad_value, 2); break;
      case 32: r = {0}; break;
      case 35: st.silent = u8at(0); break;
      case 36: r = {st.cut_alert}; break;
      case 37: st.cut_alert = u8at(0), r = {1}; break;
      default: break;
    }
  } else if (cmd == 7) {
    tlv(r, 1, num(1, 1)), tlv(r, 2, text("04A1B2C3")), tlv(r, 3, num(250, 2));
  } else if (cmd == 8) {
    switch (sub) {
      case 1: st.offline_print = u8at(0), r = {1}; break;
      case 2: r = {st.offline_print}; break;
      case 4: r = {u8at(0), u8at(1), 1}; break;
      case 6: r = {u8at(0), u8at(1), 2, 1}; break;
      case 8: r = {u8at(0), u8at(1), 0}, put32(r, 3600); break;
      default: r = {1}; break;
    }
  }
  send_reply(cmd, sub, r);
}

// These frames get no reply and do not count towards the handshake or the faults.
bool is_image_frame(uint8_t cmd, uint8_t sub) { return cmd == 5 && sub >= 11 && sub <= 14; }

void on_frame(const proto::Frame &f, std::span<const uint8_t> raw) {
  if (is_image_frame(f.cmd, f.sub_cmd)) {
    // The whole frame is kept, header and all, because the stream reader splits the gathered bytes
    // into frames again.
    g_image.insert(g_image.end(), raw.begin(), raw.end());
    return;
  }
  // Before the answer, so that the page's file is complete by the time the host reads the reply to
  // the command that followed the image.
  flush_image();
  // On a pseudo-terminal nothing else shows that a new host has come, so the session starts over
  // at this command.
  if (f.cmd == 1 && f.sub_cmd == 1) {  // a new connection
    g_commands = 0;
    g_connected = false;
    g_after = 0;
  }
  // The reply goes out before g_connected can change below, so the last reply of the handshake is
  // still free of faults.
  answer(f.cmd, f.sub_cmd, f.payload());
  if (g_fd < 0) return;
  // Command 1/1 counts as well, its reset being above: with type 28 the seventh command completes
  // the handshake, with type 163 the fourth.
  if (!g_connected && ++g_commands >= handshake_commands()) {
    g_connected = true;
    g_reports_left = cfg.reports;
    g_next_report = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.report_interval_ms);
  }
}

void send_report() {
  // Keeps counting over connections, so a second client goes on in the cycle of six where the
  // first one stopped.
  static uint32_t n = 0;
  Bytes r;
  // Reports are written directly and not through send_reply(), so they are not subject to faults
  // and do not use up --fault-after.
  switch (n++ % 6) {
    case 0: tlv(r, 1, num(st.battery_voltage, 2)), tlv(r, 2, num(st.battery_percent, 2)), tlv(r, 3, num(1, 1));
            write_all(frame(1, 15, r, 0x10)); break;
    case 1: write_all(frame(5, 29, {st.paper_type}, 0x10)); break;
    case 2: write_all(frame(5, 31, {1}, 0x10)); break;
    case 3: tlv(r, 1, num(0x0082, 2)), tlv(r, 2, num(1, 1)); write_all(frame(1, 18, r, 0x10)); break;
    case 4: tlv(r, 1, num(1, 1)), tlv(r, 2, text("04A1B2C3")), tlv(r, 3, num(250, 2));
            write_all(frame(7, 1, r, 0x10)); break;
    default: write_all(frame(1, 17, num(st.temperature, 2), 0x10)); break;
  }
}

// ---- Set-up ----

bool parse_fault(const std::string &s) {
  static const std::map<std::string, Fault> names = {
      {"crc", Fault::Crc},   {"challenge", Fault::Challenge}, {"drop", Fault::Drop}, {"late", Fault::Late},
      {"noise", Fault::Noise}, {"wrong-type", Fault::WrongType}, {"close", Fault::Close}};
  auto it = names.find(s);
  // An unknown name leaves cfg as it was, and main() answers with the usage text.
  if (it == names.end()) return false;
  cfg.fault = it->second;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: kelvo-printer-sim [--odm N] (--pty | --tcp PORT) [--out DIR] [--sn TEXT] [--width DOTS]\n"
               "  [--packet-size N] [--reports N] [--report-interval MS] [--status-file PATH]\n"
               "  [--fault crc|challenge|drop|late|noise|wrong-type|close] [--fault-after N] [--late-ms MS]\n");
  return 2;
}

bool open_pty() {
  // O_NOCTTY keeps the terminal from becoming the simulator's own controlling terminal. grantpt
  // and unlockpt must come before the other side can be opened.
  g_fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (g_fd < 0 || ::grantpt(g_fd) != 0 || ::unlockpt(g_fd) != 0) return false;
  const char *name = ::ptsname(g_fd);
  if (name == nullptr) return false;
  // The simulator keeps the terminal side open itself, so that hosts may come and go.
  g_pty_slave = ::open(name, O_RDWR | O_NOCTTY);
  // Raw mode is needed for binary frames: with the usual settings the terminal would echo them
  // back and alter bytes such as line ends.
  termios tio{};
  if (g_pty_slave < 0 || ::tcgetattr(g_pty_slave, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  ::tcsetattr(g_pty_slave, TCSANOW, &tio);
  std::printf("%s\n", name);
  return true;
}

bool open_tcp() {
  // A failure here needs no check: bind then fails on the bad descriptor and the function returns
  // false.
  g_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(g_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cfg.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
  socklen_t len = sizeof a;
  // With port 0 the system picks a free one at bind. getsockname writes it back into a, so the
  // line printed below holds the real port and several simulators can run side by side.
  if (::bind(g_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(g_listen, 4) != 0 ||
      ::getsockname(g_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return false;
  std::printf("127.0.0.1:%u\n", ntohs(a.sin_port));
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  static const option longs[] = {{"odm", required_argument, nullptr, 'o'},
                                 {"pty", no_argument, nullptr, 'p'},
                                 {"tcp", required_argument, nullptr, 't'},
                                 {"out", required_argument, nullptr, 'd'},
                                 {"sn", required_argument, nullptr, 's'},
                                 {"width", required_argument, nullptr, 'w'},
                                 {"packet-size", required_argument, nullptr, 'k'},
                                 {"reports", required_argument, nullptr, 'r'},
                                 {"report-interval", required_argument, nullptr, 'i'},
                                 {"fault", required_argument, nullptr, 'f'},
                                 {"fault-after", required_argument, nullptr, 'a'},
                                 {"late-ms", required_argument, nullptr, 'l'},
                                 {"status-file", required_argument, nullptr, 'S'},
                                 {nullptr, 0, nullptr, 0}};
  bool tcp = false;
  for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    switch (c) {
      case 'o': cfg.odm = std::strtoul(optarg, nullptr, 10); break;
      case 'p': cfg.pty = true; break;
      case 't': tcp = true, cfg.port = std::atoi(optarg); break;
      case 'd': cfg.out_dir = optarg; break;
      case 's': cfg.sn = optarg; break;
      case 'w': cfg.width = std::strtoul(optarg, nullptr, 10); break;
      case 'k': cfg.packet_size = std::strtoul(optarg, nullptr, 10); break;
      case 'r': cfg.reports = std::strtoul(optarg, nullptr, 10); break;
      case 'i': cfg.report_interval_ms = std::atoi(optarg); break;
      case 'f': if (!parse_fault(optarg)) return usage(); break;
      case 'a': cfg.fault_after = std::strtoul(optarg, nullptr, 10); break;
      case 'l': cfg.late_ms = std::atoi(optarg); break;
      case 'S': cfg.status_file = optarg; break;
      default: return usage();
    }
  }
  // Equal means both links or neither were asked for; exactly one is needed. Words left over after
  // the options are refused too.
  if (cfg.pty == tcp || optind != argc) return usage();
  // Has to come before the configuration check, the handshake key and current_format(), which go
  // by the variant chosen here.
  setODMType(cfg.odm);
  if (kvProtocolConfigIsUsable() == 0) {
    std::fprintf(stderr, "kelvo-printer-sim: %s\n", kvGetProtocolConfigError());
    return 2;
  }
  // Writing to a client that has gone away would otherwise end the process; now write_all() gets
  // an error.
  signal(SIGPIPE, SIG_IGN);
  if (!(cfg.pty ? open_pty() : open_tcp())) {
    std::fprintf(stderr, "kelvo-printer-sim: cannot listen: %s\n", std::strerror(errno));
    return 3;
  }
  // On a pipe, standard output is held back in a buffer. Without the flush the address would stay
  // there, and a test waiting for that line would hang.
  std::fflush(stdout);
  const proto::FrameFormat format = proto::current_format();
  Bytes in;
  for (;;) {
    // Reached over TCP alone, as the pseudo-terminal sets g_fd at the start and keeps it. One
    // client is served at a time, and others wait in the listen queue.
    if (g_fd < 0) {
      g_fd = ::accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (g_fd < 0) continue;
      // Bytes left from the previous client must not be joined to the first frame of this one.
      in.clear();
    }
    // -1 waits without limit, which is right while no report is due.
    int wait = -1;
    if (g_connected && g_reports_left > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_next_report - std::chrono::steady_clock::now()).count();
      // A report that is overdue must give 0, since poll takes a negative time as no limit and
      // would hold it back until the host sends something.
      wait = left < 0 ? 0 : int(left);
    }
    pollfd p{g_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready == 0) {
      send_report();
      --g_reports_left;
      // Counted from the planned time and not from now, so the delays of single turns do not add
      // up.
      g_next_report += std::chrono::milliseconds(cfg.report_interval_ms);
      continue;
    }
    uint8_t buf[4096];
    const ssize_t n = ::read(g_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (cfg.pty) {  // no host on the terminal side: wait for the next
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      drop_client();
      // Stops the reports of the ended session; the next handshake starts them again.
      g_connected = false;
      continue;
    }
    // A read may end in the middle of a frame or bring several, so bytes gather here until whole
    // frames can be taken off the front.
    in.insert(in.end(), buf, buf + n);
    size_t at = 0;
    // g_fd is tested again on each turn because a Close fault can drop the client while frames are
    // still waiting.
    while (at < in.size() && g_fd >= 0) {
      proto::Frame f;
      const proto::FrameCheck check = proto::parse_frame(std::span(in).subspan(at), format, f);
      // The rest of a frame is still to come; what is here stays in the buffer for the next read.
      if (check == proto::FrameCheck::NeedMoreInput) break;
      if (check != proto::FrameCheck::Ok) {
        ++at;  // not a frame here: look one byte on
        continue;
      }
      // The span points into the buffer, which is therefore not shortened until the loop is done.
      on_frame(f, std::span(in).subspan(at, f.size));
      at += f.size;
    }
    if (g_fd < 0) continue;
    in.erase(in.begin(), in.begin() + static_cast<long>(at));
  }
}
