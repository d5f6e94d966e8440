// AES-128 (FIPS-197) in CBC mode for the encrypted frames of ODM type 163 and their replies.
#include <array>
#include <cstring>

#include "protocol/state.h"

namespace {

// Doubles x in GF(2^8). When the top bit is shifted out, 0x1B folds the result back into a byte:
// 0x80 becomes 0x1B.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

// Shift-and-add multiplication with XOR as the addition: for each set bit of b, the matching
// doubling of a is added. gf_mul(0x80, 3) is 0x80 ^ 0x1B = 0x9B.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

// The shift works on an int, so the cast is needed to drop the bits above the byte: 0x81 rotated
// by 1 gives 0x103, cut to 0x03.
constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// The S-box: multiplicative inverse in GF(2^8) followed by the affine map.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> box{};
  for (int x = 0; x < 256; ++x) {
    // Zero has no inverse, so x = 0 skips the search and keeps 0, which makes box[0] equal to
    // 0x63.
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x != 0; ++y)
      if (gf_mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
        inv = static_cast<uint8_t>(y);
        break;
      }
    box[x] = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return box;
}

// Stores each x at the position box[x]. This fills every entry because the S-box maps no two
// values to the same byte; for instance, entry 0x63 becomes 0.
constexpr std::array<uint8_t, 256> make_inv_sbox(const std::array<uint8_t, 256> &box) {
  std::array<uint8_t, 256> inv{};
  for (int x = 0; x < 256; ++x) inv[box[x]] = static_cast<uint8_t>(x);
  return inv;
}

}  // namespace

constexpr std::array<uint8_t, 256> SBox = make_sbox();
constexpr std::array<uint8_t, 256> InvSBox = make_inv_sbox(SBox);

// Expanded key of the last AES_Init; used by every block operation that follows.
uint32_t g_roundKeyTable[44];

namespace {

// The highest byte of a key word goes to the first byte of its column, matching how AES_Init packs
// the key. Rounds 0 to 10 use words 0 to 43.
void add_round_key(uint8_t *s, int round) {
  for (int c = 0; c < 4; ++c) {
    const uint32_t w = g_roundKeyTable[round * 4 + c];
    s[4 * c] ^= static_cast<uint8_t>(w >> 24);
    s[4 * c + 1] ^= static_cast<uint8_t>(w >> 16);
    s[4 * c + 2] ^= static_cast<uint8_t>(w >> 8);
    s[4 * c + 3] ^= static_cast<uint8_t>(w);
  }
}

// The state is stored column by column, so row r, column c is s[r + 4 * c]. Row r moves r places
// left, or right for the inverse; for row 1, column 0 is taken from column 1 going forward and
// from column 3 going back. The + 4 keeps the index from turning negative.
void shift_rows(uint8_t *s, bool inverse) {
  uint8_t t[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t[r + 4 * c] = s[r + 4 * ((inverse ? c - r + 4 : c + r) % 4)];
  std::memcpy(s, t, 16);
}

void mix_columns(uint8_t *s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t *col = s + 4 * c;
    // Copies of the old column are needed because each new byte depends on all four old ones. A
    // factor of 3 is written as xtime(a) ^ a.
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = static_cast<uint8_t>(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
    col[1] = static_cast<uint8_t>(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
    col[2] = static_cast<uint8_t>(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
    col[3] = static_cast<uint8_t>(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
  }
}

// The factors 14, 11, 13 and 9 form the inverse of the matrix used by mix_columns, so applying
// both restores the column.
void inv_mix_columns(uint8_t *s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t *col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = gf_mul(a0, 14) ^ gf_mul(a1, 11) ^ gf_mul(a2, 13) ^ gf_mul(a3, 9);
    col[1] = gf_mul(a0, 9) ^ gf_mul(a1, 14) ^ gf_mul(a2, 11) ^ gf_mul(a3, 13);
    col[2] = gf_mul(a0, 13) ^ gf_mul(a1, 9) ^ gf_mul(a2, 14) ^ gf_mul(a3, 11);
    col[3] = gf_mul(a0, 11) ^ gf_mul(a1, 13) ^ gf_mul(a2, 9) ^ gf_mul(a3, 14);
  }
}

void encrypt_block(uint8_t *s) {
  add_round_key(s, 0);
  for (int round = 1; round <= 10; ++round) {
    for (int i = 0; i < 16; ++i) s[i] = SBox[s[i]];
    shift_rows(s, false);
    // The last round has no column mixing, and decrypt_block mirrors this by skipping it after
    // round key 0.
    if (round != 10) mix_columns(s);
    add_round_key(s, round);
  }
}

// Undoes encrypt_block from the last round key to the first. The round key must be removed before
// inv_mix_columns, because encryption added it after mixing; the other order would need
// transformed round keys.
void decrypt_block(uint8_t *s) {
  add_round_key(s, 10);
  for (int round = 9; round >= 0; --round) {
    shift_rows(s, true);
    for (int i = 0; i < 16; ++i) s[i] = InvSBox[s[i]];
    add_round_key(s, round);
    if (round != 0) inv_mix_columns(s);
  }
}

}  // namespace

// Has to run before AES_Encrypt or AES_Decrypt, which take no key and read the shared table. A
// null key leaves the previous expansion in force, and a new key affects every later call.
extern "C" void AES_Init(const uint8_t *key) {
  if (key == nullptr) return;
  for (int i = 0; i < 4; ++i)
    g_roundKeyTable[i] = static_cast<uint32_t>(key[4 * i]) << 24 | static_cast<uint32_t>(key[4 * i + 1]) << 16 |
                         static_cast<uint32_t>(key[4 * i + 2]) << 8 | key[4 * i + 3];
  uint8_t rcon = 0x01;
  for (int i = 4; i < 44; ++i) {
    uint32_t t = g_roundKeyTable[i - 1];
    // Every fourth word is rotated by one byte, passed through the S-box and XORed with the round
    // constant. rcon doubles ten times in the field, going from 0x80 to 0x1B and then 0x36.
    if (i % 4 == 0) {
      t = t << 8 | t >> 24;
      t = static_cast<uint32_t>(SBox[t >> 24]) << 24 | static_cast<uint32_t>(SBox[(t >> 16) & 0xFF]) << 16 |
          static_cast<uint32_t>(SBox[(t >> 8) & 0xFF]) << 8 | SBox[t & 0xFF];
      t ^= static_cast<uint32_t>(rcon) << 24;
      rcon = xtime(rcon);
    }
    g_roundKeyTable[i] = g_roundKeyTable[i - 4] ^ t;
  }
}

// Works in place on dst, so previous can point at the ciphertext block just written, which is what
// CBC chains on. Bytes after the last whole block are copied but not encrypted, so callers need a
// length that is a multiple of 16.
extern "C" void AES_Encrypt(const uint8_t *src, uint8_t *dst, uint32_t len, const uint8_t *iv) {
  if (src == nullptr || dst == nullptr || iv == nullptr) return;
  if (src != dst) std::memmove(dst, src, len);
  const uint8_t *previous = iv;
  for (uint32_t off = 0; off + 16 <= len; off += 16) {
    uint8_t *block = dst + off;
    for (int i = 0; i < 16; ++i) block[i] ^= previous[i];
    encrypt_block(block);
    previous = block;
  }
}

extern "C" void AES_Decrypt(uint8_t *dst, const uint8_t *src, uint32_t len, const uint8_t *iv) {
  if (src == nullptr || dst == nullptr || iv == nullptr) return;
  if (src != dst) std::memmove(dst, src, len);
  // Runs from the last block to the first, because each block needs the ciphertext before it, and
  // in place a forward pass would already have overwritten that. The first block uses the iv.
  for (uint32_t blocks = len / 16; blocks > 0; --blocks) {
    uint8_t *block = dst + (blocks - 1) * 16;
    decrypt_block(block);
    const uint8_t *previous = blocks == 1 ? iv : block - 16;
    for (int i = 0; i < 16; ++i) block[i] ^= previous[i];
  }
}

// Adds 1 to 16 zero bytes, a whole block when len is already a multiple: 5 becomes 16 and 16
// becomes 32. buf must have room for the padded length; a null buf only computes it.
extern "C" uint32_t AES_add_zeros(uint8_t *buf, uint32_t len) {
  const uint32_t padded = (len / 16 + 1) * 16;
  if (buf != nullptr) std::memset(buf + len, 0, padded - len);
  return padded;
}
