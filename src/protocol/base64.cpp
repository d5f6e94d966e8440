// Strict base64 decoding (RFC 4648 alphabet) for the reply path.
#include <cstdlib>
#include <cstring>

#include "protocol/state.h"

constexpr char Base64_charset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

int base64_value(char c) {
  // The zero character is excluded because strchr would find the terminator and return index 64.
  const char *at = c != '\0' ? std::strchr(Base64_charset, c) : nullptr;
  return at != nullptr ? static_cast<int>(at - Base64_charset) : -1;
}

}  // namespace

extern "C" uint8_t *base64_decode(const char *text, uint64_t *outLength) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  if (length == 0 || length % 4 != 0) return nullptr;
  // At most two trailing '=' count as padding; one anywhere else has no value in the alphabet and
  // rejects the text.
  size_t pads = 0;
  while (pads < 2 && text[length - 1 - pads] == '=') ++pads;
  const size_t coded = length - pads;
  // For "TWE=" this is 3 * 1 - 1 = 2 bytes.
  const size_t decoded = 3 * (length / 4) - pads;
  auto *out = static_cast<uint8_t *>(std::malloc(decoded));
  if (out == nullptr) return nullptr;
  uint32_t bits = 0;
  int held = 0;
  size_t written = 0;
  for (size_t i = 0; i < coded; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) {
      std::free(out);
      return nullptr;
    }
    // At most 12 bits are pending at a time, so the mask discards only bits already written out.
    bits = (bits << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (written < decoded) out[written++] = static_cast<uint8_t>(bits >> held);
    }
  }
  // Set only on success. The caller owns the result and releases it with free.
  if (outLength != nullptr) *outLength = decoded;
  return out;
}
