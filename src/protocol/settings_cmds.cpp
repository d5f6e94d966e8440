// Print-setting commands sent around every page: speed, silent mode, darkness, paper feed; and
// the grey threshold of the image conversion.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/command_text.h"
#include "protocol/frame.h"
#include "protocol/state.h"

// Grey threshold of the dot conversions; written by setThreshold (the print job sets 222).
uint8_t imgThresholdValue = 142;

namespace {

using namespace kelvo::protocol;

KVSendPack print_command(uint8_t subCmd, const uint8_t *payload, uint16_t length) {
  return kvGetProtocolPack(print_header(subCmd, 1, length), payload);
}

// Splits the text at ',' (the full-width comma counts as one), skipping empty fields as strtok does.
std::vector<std::string> split_numbers(const char *text) {
  std::vector<std::string> tokens;
  if (text == nullptr) return tokens;
  std::string copy(text);
  strReplece(copy.data(), kFullWidthComma, ",");
  // The replacement can shorten the text inside the string's buffer without changing the string's
  // own size. Cutting at the new terminator keeps stale bytes from being read as another field.
  copy.resize(std::strlen(copy.c_str()));
  size_t at = 0;
  while (at < copy.size()) {
    const size_t comma = copy.find(',', at);
    const size_t end = comma == std::string::npos ? copy.size() : comma;
    // Only fields with at least one character are kept: "5,,8" gives "5" and "8", and "," gives
    // nothing.
    if (end > at) tokens.push_back(copy.substr(at, end - at));
    at = end + 1;
  }
  return tokens;
}

// Limits a level to 15, so "20" gives 15. Text without digits gives 0.
uint8_t darkness_value(const std::string &token) {
  const auto v = static_cast<uint8_t>(parse_int(token));
  return v > 15 ? 15 : v;
}

}  // namespace

int kelvo::protocol::parse_int(const std::string &text) {
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  // long can be wider than int, so out-of-range numbers are held at the int limits and not cut to
  // their low bits. Parsing stops at the first character that is no digit: "8x" gives 8.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

extern "C" uint8_t setThreshold(uint8_t value) {
  imgThresholdValue = value;
  return value;
}

extern "C" void strReplece(char *text, const char *pattern, const char *replacement) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr) return;
  const size_t patternLength = std::strlen(pattern), replacementLength = std::strlen(replacement);
  // An empty pattern would match everywhere without moving read on, and a longer replacement could
  // overwrite text not yet read or run past the buffer.
  if (patternLength == 0 || replacementLength > patternLength) return;
  // The result never outgrows the text, so it is written over it from the front.
  size_t read = 0, write = 0;
  while (text[read] != '\0') {
    if (std::strncmp(text + read, pattern, patternLength) == 0) {
      std::memmove(text + write, replacement, replacementLength);
      write += replacementLength;
      read += patternLength;
    } else {
      text[write++] = text[read++];
    }
  }
  // After a replacement write lies behind read, so the text needs a new terminator here.
  text[write] = '\0';
}

extern "C" KVSendPack setPrinterPrintSpeedData(uint8_t speed) { return print_command(print_cmd::kSpeed, &speed, 1); }

extern "C" KVSendPack setPrinterPrintSilentModelData(uint8_t value) { return print_command(print_cmd::kSilentMode, &value, 1); }

// The first payload byte tells one level from two: "5" is sent as 0, 5, 0 and "5,8" as 3, 5, 8.
// Further fields are ignored, and text without a field gives the empty pack.
extern "C" KVSendPack setPrinterPrintDarknessData(const char *text) {
  try {
    const auto tokens = split_numbers(text);
    if (tokens.empty()) return kvGetEmptyProtocolPack();
    uint8_t payload[3] = {0, darkness_value(tokens[0]), 0};
    if (tokens.size() >= 2) {
      payload[0] = 3;
      payload[2] = darkness_value(tokens[1]);
    }
    return print_command(print_cmd::kDarkness, payload, 3);
  } catch (...) {
    return kvGetEmptyProtocolPack();
  }
}

extern "C" KVSendPack setPrinterPrintFeedData(const char *text) {
  try {
    const auto tokens = split_numbers(text);
    if (tokens.size() < 2) return kvGetEmptyProtocolPack();
    const auto mode = static_cast<uint8_t>(parse_int(tokens[0]));
    const auto distance = static_cast<uint16_t>(parse_int(tokens[1]));
    if (mode != 1 && mode != 2) return kvGetEmptyProtocolPack();
    // The distance goes low byte first: "1,300" is sent as 1, 44, 1, since 300 = 1 * 256 + 44.
    const uint8_t payload[3] = {mode, static_cast<uint8_t>(distance), static_cast<uint8_t>(distance >> 8)};
    return print_command(print_cmd::kFeed, payload, 3);
  } catch (...) {
    return kvGetEmptyProtocolPack();
  }
}
