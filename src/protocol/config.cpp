// The protocol's secrets (AES key and IV, CRC seeds, authentication key text): read from a
// configuration file or set by the host application, never compiled in and never logged.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "common/models.h"
#include "protocol/state.h"

#ifndef KELVO_SYSCONFDIR
// Used only as a prefix that default_path joins to "/kelvo/kelvo.conf" by string literal
// concatenation, so an override from the build has to be a quoted literal too.
#define KELVO_SYSCONFDIR "/etc"
#endif

namespace kelvo::protocol {
namespace {

// Three states matter: not attempted (the next secrets() call loads the file), attempted but not
// usable (secrets() returns null without trying again), and usable.
struct ConfigState {
  bool attempted = false;  // the lazy load has run (or values were given explicitly)
  bool usable = false;
  Secrets values{};
  // Set when parsing fails, cleared by the next successful load or by explicitly given values.
  std::string error;
};
// Written by kvLoadProtocolConfig, kvSetProtocolConfig and the first secrets() call.
ConfigState g_config;

// Clears the object through a volatile pointer, because a compiler may drop ordinary writes to an
// object that is not read afterwards, as with the local copy in load().
void wipe(Secrets &s) {
  volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(&s);
  for (size_t i = 0; i < sizeof s; ++i) p[i] = 0;
}

// The result is a view into the caller's characters and lives no longer than they do. "\r" is
// among the blanks, so files with CRLF line ends parse alike. For "  a b " first is 2 and the last
// non-blank is 4, giving the 3 characters "a b".
std::string_view trim(std::string_view s) {
  const char *blanks = " \t\r\n\f\v";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high nibble first: "A3" gives 10 << 4 | 3 = 163. A bad digit halfway
// leaves the earlier bytes written, so callers must discard out on failure.
bool parse_block(std::string_view text, uint8_t (&out)[16]) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Decimal or 0x-hexadecimal, 1 to 0xFFFFFFFF.
std::optional<uint32_t> parse_seed(std::string_view text) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Ten digits bound the value below 2^40 even in base 16, so the 64-bit sum cannot wrap before
  // the range check below. The length is counted after the "0x" is removed.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    // hex_digit also accepts letters, so the comparison with base is what rejects "12a" as a
    // decimal number.
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
  }
  // Zero is refused because crc_seed_for_current_type returns 0 to say that there is no
  // configuration.
  if (value == 0 || value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The values index kFieldNames, kFieldRules and the seen array of parse_file, so the order must be
// the same in all of them. kFieldCount has to stay last: it is the array size and also the "not
// found" result of the name search.
enum Field { kAesKey, kAesIv, kCrcSeed, kCrcSeedAlt, kAuthKeyText, kFieldCount };
constexpr const char *kFieldNames[kFieldCount] = {"aes_key", "aes_iv", "crc_seed", "crc_seed_alt",
                                                  "auth_key_text"};
constexpr const char *kFieldRules[kFieldCount] = {
    "must be 32 hexadecimal digits", "must be 32 hexadecimal digits",
    "must be a non-zero 32-bit number (decimal or 0x-hexadecimal)",
    "must be a non-zero 32-bit number (decimal or 0x-hexadecimal)", "must be exactly 16 characters"};

bool parse_field(Field field, std::string_view value, Secrets &out) {
  switch (field) {
    case kAesKey: return parse_block(value, out.aesKey);
    case kAesIv: return parse_block(value, out.aesIv);
    case kCrcSeed:
    case kCrcSeedAlt: {
      const auto seed = parse_seed(value);
      if (!seed) return false;
      (field == kCrcSeed ? out.crcSeed : out.crcSeedAlt) = *seed;
      return true;
    }
    case kAuthKeyText:
      // The text is kept as a C string of exactly 16 characters, and an embedded NUL would make it
      // end early.
      if (value.size() != 16 || value.find('\0') != std::string_view::npos) return false;
      std::memcpy(out.authKeyText, value.data(), 16);
      out.authKeyText[16] = '\0';
      return true;
    default: return false;
  }
}

// Names a line's unknown name only when it cannot be a misplaced value (a value written left of
// the '='): letters, '_' and '-', shorter than the shortest secret.
std::string unknown_name(std::string_view name) {
  const bool wordLike = !name.empty() && name.size() < 16 && name.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") == std::string_view::npos;
  return wordLike ? "unknown name \"" + std::string(name) + "\"" : "unknown name left of '='";
}

// Parses the file into out; on failure returns the error text.
std::optional<std::string> parse_file(const std::string &path, Secrets &out) {
  const std::string where = "protocol configuration " + path;
  std::ifstream in(path);
  if (!in) return where + ": cannot be read (" + std::strerror(errno) + ")";
  bool seen[kFieldCount] = {};
  std::string line;
  for (unsigned number = 1; std::getline(in, line); ++number) {
    std::string_view text = line;
    // A '#' starts a comment anywhere in the line, even inside a value, so an authentication text
    // containing '#' or with blanks at its ends can only be given through kvSetProtocolConfig.
    // Without a '#', find returns npos and substr keeps the whole line.
    text = trim(text.substr(0, text.find('#')));
    if (text.empty()) continue;
    const std::string at = where + ":" + std::to_string(number) + ": ";
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) return at + "expected a line \"name = value\"";
    // Only the first '=' separates, so a value may itself contain '='.
    const std::string_view name = trim(text.substr(0, eq)), value = trim(text.substr(eq + 1));
    int field = 0;
    while (field < kFieldCount && name != kFieldNames[field]) ++field;
    if (field == kFieldCount) return at + unknown_name(name);
    // A repeated name is an error, so neither the first nor the last line silently wins.
    if (seen[field]) return at + kFieldNames[field] + " is given twice";
    if (value.empty()) return at + "no value for " + kFieldNames[field];
    // The message is built from the field's name and rule, not from the value, which keeps secrets
    // out of the error text.
    if (!parse_field(static_cast<Field>(field), value, out))
      return at + kFieldNames[field] + " " + kFieldRules[field];
    seen[field] = true;
  }
  // getline ends the loop both at the end of the file and on a read failure; bad() tells them
  // apart, so a file cut short by an I/O error is not reported as a missing field.
  if (in.bad()) return where + ": read error";
  for (int field = 0; field < kFieldCount; ++field)
    if (!seen[field]) return where + ": no line gives " + kFieldNames[field];
  return std::nullopt;
}

// An empty KELVO_CONF counts as unset.
std::string default_path() {
  const char *env = std::getenv("KELVO_CONF");
  if (env != nullptr && *env != '\0') return env;
  return KELVO_SYSCONFDIR "/kelvo/kelvo.conf";
}

// Drops the previous configuration before reading, so after a failed reload nothing is usable, not
// even the old values.
int32_t load(const char *path) {
  // Set before anything that can throw, so that secrets() does not read the file again on each
  // call after a failure.
  g_config.attempted = true;
  g_config.usable = false;
  wipe(g_config.values);
  // Parsing goes into a local object, and g_config receives the values only once all fields have
  // been accepted.
  Secrets parsed{};
  const auto error = parse_file(path != nullptr ? std::string(path) : default_path(), parsed);
  if (error) {
    wipe(parsed);
    g_config.error = *error;
    return -1;
  }
  g_config.values = parsed;
  wipe(parsed);
  g_config.usable = true;
  g_config.error.clear();
  return 0;
}

}  // namespace

std::string config_path() { return default_path(); }

// The pointer refers to g_config itself: it stays valid, but a later load or kvSetProtocolConfig
// changes the values behind it. Null means there is no usable configuration.
const Secrets *secrets() {
  if (!g_config.attempted) {
    try {
      load(nullptr);
    } catch (...) {
      g_config.usable = false;
    }
  }
  return g_config.usable ? &g_config.values : nullptr;
}

uint32_t crc_seed_for_current_type() {
  const Secrets *s = secrets();
  if (s == nullptr) return 0;
  return ODMPrinterType == kelvo::variant::kAltSeed ? s->crcSeedAlt : s->crcSeed;
}

}  // namespace kelvo::protocol

using kelvo::protocol::g_config;

// A null path selects the default one. Exceptions, such as a failed allocation while the texts are
// built, end here as -1 because they must not cross the C interface.
extern "C" int32_t kvLoadProtocolConfig(const char *path) {
  try {
    return kelvo::protocol::load(path);
  } catch (...) {
    g_config.usable = false;
    return -1;
  }
}

// Every check comes before the first write, so a call that returns 1 leaves the earlier
// configuration in force. Key and IV must each have 16 readable bytes, which cannot be verified
// here.
extern "C" int32_t kvSetProtocolConfig(const uint8_t *aesKey, const uint8_t *aesIv, uint32_t crcSeed,
                                       uint32_t crcSeedAlt, const char *authKeyText) {
  if (aesKey == nullptr || aesIv == nullptr || authKeyText == nullptr || crcSeed == 0 || crcSeedAlt == 0 ||
      std::strlen(authKeyText) != 16)
    return 1;
  kelvo::protocol::Secrets &v = g_config.values;
  std::memcpy(v.aesKey, aesKey, 16);
  std::memcpy(v.aesIv, aesIv, 16);
  v.crcSeed = crcSeed;
  v.crcSeedAlt = crcSeedAlt;
  // 17 bytes: the 16 characters and the terminator that strlen has just confirmed.
  std::memcpy(v.authKeyText, authKeyText, 17);
  // Marks the load as done; otherwise the next secrets() call would read the file and replace
  // these values.
  g_config.attempted = true;
  g_config.usable = true;
  g_config.error.clear();
  return 0;
}

// Goes through secrets(), so the first call may read the configuration file.
extern "C" int32_t kvProtocolConfigIsUsable(void) { return kelvo::protocol::secrets() != nullptr ? 1 : 0; }

// Does not start a load, so the text is empty until one has failed. The pointer must not be kept
// across a later load or set, which may change the string's storage.
extern "C" const char *kvGetProtocolConfigError(void) { return g_config.error.c_str(); }
