// Frames byte for byte, the CRC-32 against zlib, AES-128 against the published vectors, base64.
#include <random>

#include "protocol/protocol_fixture.h"

namespace kelvo::test {
namespace {

// Tests that do not call setODMType expect type 28 frames, so the fixture has to start each of
// them with that type.
class Frames : public ProtocolTest {};

TEST_F(Frames, DarknessFrameForType28) {
  // After the prefix A3 1E come the variant 1C (28), the encryption byte and the length 08 00, low
  // byte first. Those 8 bytes are the flags 11, command 05, subcommand 04, payload length 03 00
  // and three payload bytes; the CRC follows.
  const Bytes expected = {0xA3, 0x1E, 0x1C, 0x00, 0x08, 0x00, 0x11, 0x05, 0x04,
                          0x03, 0x00, 0x03, 0x0C, 0x08, 0x9F, 0xF6, 0x6B, 0x39};
  EXPECT_EQ(take(setPrinterPrintDarknessData("12,8")), expected);
}

TEST_F(Frames, Type31ChangesOnlyVariantAndCrc) {
  setODMType(31);
  // Bytes 6 to 13 equal those of the type 28 frame, and the checksum does not cover the variant
  // byte, so the different CRC comes from the seed chosen for type 31.
  const Bytes expected = {0xA3, 0x1E, 0x1F, 0x00, 0x08, 0x00, 0x11, 0x05, 0x04,
                          0x03, 0x00, 0x03, 0x0C, 0x08, 0x2B, 0x57, 0x69, 0x41};
  EXPECT_EQ(take(setPrinterPrintDarknessData("12,8")), expected);
}

TEST_F(Frames, HeaderWithoutPayloadIs15Bytes) {
  // Starts at a wrong value so that the builder has to overwrite it with 15: 6 bytes of outer
  // header, 5 of inner header and 4 of CRC. The returned buffer belongs to the caller and is
  // released with free.
  uint32_t length = 99;
  uint8_t *frame = HAL_KV_Protocol_PacketBuid({1, 2, 0, 1, 1, 0}, nullptr, &length);
  ASSERT_NE(frame, nullptr);
  const Bytes got(frame, frame + length);
  std::free(frame);
  const Bytes expected = {0xA3, 0x1E, 0x1C, 0x00, 0x05, 0x00, 0x11, 0x01, 0x02, 0x00, 0x00, 0x19, 0x03, 0x20, 0xC0};
  EXPECT_EQ(got, expected) << kelvo_test::hex_dump(got);
}

TEST_F(Frames, OnlyLowNibblesReachTheFrame) {
  const Bytes got = take(kvGetProtocolPack({7, 9, 0xF0, 0x21, 0x30, 0}, nullptr));
  ASSERT_EQ(got.size(), 15u);
  // The encryption value is masked to four bits and becomes the high half of byte 3: 0xF0 leaves
  // 0, while 2 would give 0x20. Byte 6 joins two such halves, so 0x21 and 0x30 leave 1 and 0,
  // giving 0x10.
  EXPECT_EQ(got[3], 0x00);
  EXPECT_EQ(got[6], 0x10);
}

TEST_F(Frames, Type163PadsSixteenBytesToThirtyTwo) {
  setODMType(163);
  // 11 payload bytes and the 5 of inner header fill one AES block exactly, and padding still adds
  // a whole block. The length is therefore 0x20, and the frame takes 8 + 32 = 40 bytes.
  Bytes payload(11);
  for (int i = 0; i < 11; ++i) payload[i] = static_cast<uint8_t>(i + 1);
  const Bytes got = take(kvGetProtocolPack({1, 6, getEncryptType(), 1, 1, 11}, payload.data()));
  const Bytes expected = {0xA3, 0x20, 0x20, 0x00, 0xBC, 0xC1, 0xDF, 0xB8, 0xA1, 0x48, 0x8B, 0xA0, 0x66, 0xF4,
                          0xCE, 0xFB, 0xDC, 0x82, 0x17, 0xAB, 0x79, 0xA7, 0xD7, 0xB9, 0x31, 0x20, 0xDA, 0xA2,
                          0xA5, 0x95, 0x66, 0xE6, 0x6C, 0x65, 0x5D, 0x55, 0xA8, 0x1A, 0x1B, 0x83};
  EXPECT_EQ(got, expected) << kelvo_test::hex_dump(got);
}

TEST_F(Frames, EndFrames) {
  // For type 28 neither argument reaches the frame, which has no payload. Type 163 sends 9 payload
  // bytes: with the inner header that is 14, padded to the 16 given in its length field.
  const Bytes end28 = {0xA3, 0x1E, 0x1C, 0x00, 0x05, 0x00, 0x11, 0x05, 0x0C, 0x00, 0x00, 0x44, 0xB9, 0xDC, 0x45};
  EXPECT_EQ(take(getSendImageEndData(0x0102, 7)), end28);
  setODMType(163);
  const Bytes end163 = {0xA3, 0x20, 0x10, 0x00, 0xB9, 0x1C, 0xF7, 0xDD, 0x5A, 0xB9, 0xBA, 0xAC,
                        0xD3, 0x2B, 0xD9, 0xF8, 0x24, 0x71, 0xDA, 0x95, 0xB3, 0x33, 0xD0, 0xCE};
  const Bytes got = take(getSendImageEndData(0x0102, 7));
  EXPECT_EQ(got, end163) << kelvo_test::hex_dump(got);
  const auto frames = read_frames(got, 163);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, (Bytes{0x01, 0x02, 0x00, 0x02, 0x01, 0x02, 0x01, 0x00, 0x07}));
}

TEST_F(Frames, ImageStartClampsOptions) {
  // 832 and 1200 appear as 40 03 and B0 04, low byte first. Of the options, 2 and 9 are replaced
  // by 0 while 5 is kept, and both builders must agree on this.
  const Bytes expected = {0xA3, 0x1E, 0x1C, 0x00, 0x0C, 0x00, 0x11, 0x05, 0x0B, 0x07, 0x00,
                          0x40, 0x03, 0xB0, 0x04, 0x00, 0x05, 0x00, 0x9F, 0xEC, 0xD2, 0x56};
  EXPECT_EQ(take(getSendImageStartData(832, 1200, 2, 5, 9)), expected);
  EXPECT_EQ(take(getCompressSendImageStartData(832, 1200, 2, 5, 9)), expected);
}

// Every ODM type: the prefix, the variant byte, the seed and the encryption follow the table.
TEST_F(Frames, EveryTypeFramesAndChecksums) {
  const uint8_t payload[3] = {1, 2, 3};
  // 256 + 28 does not fit the variant byte; its low eight bits are 28, so the frame is read back
  // as type 28.
  for (uint32_t odm : {0u, 1u, 27u, 28u, 30u, 31u, 163u, 255u, 256u + 28u}) {
    setODMType(odm);
    const Bytes got = take(kvGetProtocolPack({5, 7, getEncryptType(), 1, 1, 3}, payload));
    ASSERT_FALSE(got.empty()) << odm;
    const auto frames = read_frames(got, odm == 256 + 28 ? 28 : odm);
    ASSERT_EQ(frames.size(), 1u) << odm << ": " << kelvo_test::hex_dump(got);
    EXPECT_EQ(frames[0].variant, static_cast<uint8_t>(odm));
    EXPECT_EQ(frames[0].encryption, odm == 163 ? 0x20 : 0x00);
    EXPECT_EQ(frames[0].payload, (Bytes{1, 2, 3}));
    // The 3 payload bytes and 5 of inner header make 8. Type 163 pads them to 16 and adds 8 bytes
    // around them; the other types add 10.
    EXPECT_EQ(got.size(), odm == 163 ? 8u + 16u : 18u);
  }
}

TEST_F(Frames, PayloadBeyondTheLengthFieldIsRefused) {
  Bytes payload(65536, 0x55);
  // The length field also counts the 5 bytes of inner header, so 65530 gives 65535, the largest
  // 16-bit value, and one byte more is refused.
  EXPECT_EQ(take(kvGetProtocolPack({5, 13, 0, 1, 0, 65530}, payload.data())).size(), 65530u + 15u);
  EXPECT_EQ(kvGetProtocolPack({5, 13, 0, 1, 0, 65531}, payload.data()).data, nullptr);
  uint32_t length = 1;
  EXPECT_EQ(HAL_KV_Protocol_PacketBuid({5, 13, 0, 1, 0, 65531}, payload.data(), &length), nullptr);
  EXPECT_EQ(length, 0u);
  // Cut to 16 bits, 65536 would become 0 and pass for an empty payload.
  EXPECT_EQ(getSendImageTreeData(payload.data(), 65536).data, nullptr);  // not cut to 16 bits
  setODMType(163);  // the padded ciphertext must fit the length field
  // 65514 + 5 is 65519, padded to 65520. One byte more already fills whole blocks, so padding adds
  // another 16 and reaches 65536, which no longer fits.
  EXPECT_EQ(take(kvGetProtocolPack({5, 13, 2, 1, 0, 65514}, payload.data())).size(), 8u + 65520u);
  EXPECT_EQ(kvGetProtocolPack({5, 13, 2, 1, 0, 65515}, payload.data()).data, nullptr);
}

TEST_F(Frames, NullPayloadWithLengthIsRefused) {
  // A null payload is accepted with length 0, as in HeaderWithoutPayloadIs15Bytes; it is the
  // length of 1 that makes this call invalid.
  EXPECT_EQ(kvGetProtocolPack({5, 7, 0, 1, 1, 1}, nullptr).data, nullptr);
}

// Building a frame is enough to update the global progress counters; nothing has to be sent.
// Command 2/1 takes the total size from payload bytes 8 onwards, low byte first (0x2710 is 10000).
// Command 2/3 has the packet number at byte 0 and the offset at byte 4, and progress counts from
// the offset of packet 1: 1536 - 512 = 1024.
TEST_F(Frames, DownloadProgress) {
  uint8_t start[12] = {0};
  start[8] = 0x10;
  start[9] = 0x27;  // 10000 bytes in all
  freeSendPack(kvGetProtocolPack({2, 1, 0, 1, 1, 12}, start));
  EXPECT_EQ(fileAllLength, 10000u);
  EXPECT_EQ(fileCurrentLength, 0u);
  uint8_t data[8] = {1, 0, 0, 0, 0x00, 0x02, 0, 0};  // first packet at offset 512
  freeSendPack(kvGetProtocolPack({2, 3, 0, 1, 1, 8}, data));
  EXPECT_EQ(fileOffsetIndex, 512u);
  EXPECT_EQ(fileCurrentLength, 0u);
  data[0] = 2;
  data[5] = 0x06;  // offset 1536
  freeSendPack(kvGetProtocolPack({2, 3, 0, 1, 1, 8}, data));
  EXPECT_EQ(fileCurrentLength, 1024u);
  uint8_t shortStart[4] = {0};  // too short to carry a size: progress untouched
  freeSendPack(kvGetProtocolPack({2, 1, 0, 1, 1, 4}, shortStart));
  EXPECT_EQ(fileAllLength, 10000u);
}

TEST_F(Frames, VariantDefaultsAndPackageSizes) {
  // The order matters: the loop must end on type 31, which getODMPrinterType reports further down
  // and whose default width of 0 shows that the 401 comes from the string.
  const std::pair<uint32_t, uint32_t> widths[] = {{163, 96}, {30, 96}, {27, 384}, {28, 2592}, {0, 0}, {31, 0}};
  for (auto [odm, width] : widths) {
    setODMType(odm);
    EXPECT_EQ(getMaxWidthDot_l(), width) << odm;
    EXPECT_EQ(getMaxWidthDot(), width) << odm;
    EXPECT_EQ(getEncryptType(), odm == 163 ? 2 : 0);
  }
  std::snprintf(widthMaxDotStr, sizeof widthMaxDotStr, "%s", "4294967697");  // 2^32 + 401
  EXPECT_EQ(getMaxWidthDot_l(), 401u);
  setMaxDataLengthOnePackage(4096);
  EXPECT_EQ(getMaxDataLengthOnePackage(), 4096u);
  EXPECT_EQ(getPrintImageOnePackageWithImageWidthByte(208), 0u);
  EXPECT_EQ(getODMPrinterType(), 31u);
  setODMPrinterType(27);
  EXPECT_EQ(getODMPrinterType(), 27u);
}

TEST(Crc32, EqualsZlibContinuedFromSeed) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    Bytes a(rng() % 300), b(rng() % 300);
    for (auto &x : a) x = static_cast<uint8_t>(rng());
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    const uint32_t seed = rng();
    EXPECT_EQ(HAL_KV_crc32(seed, a.data(), static_cast<uint32_t>(a.size())), zlib_crc(seed, a.data(), a.size()));
    // The two-buffer form must give the checksum of both parts joined, so callers need not copy
    // them together first.
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(HAL_KV_crc32_twoBuff(seed, a.data(), static_cast<uint32_t>(a.size()), b.data(),
                                   static_cast<uint32_t>(b.size())),
              zlib_crc(seed, ab.data(), ab.size()));
  }
}

// Reads two digits at a time and ignores an odd one at the end. The width in %2x stops sscanf from
// taking the rest of the string as one number.
Bytes from_hex(const char *text) {
  Bytes b;
  for (const char *p = text; p[0] != '\0' && p[1] != '\0'; p += 2) {
    unsigned v = 0;
    std::sscanf(p, "%2x", &v);
    b.push_back(static_cast<uint8_t>(v));
  }
  return b;
}

TEST(Aes128, Fips197AppendixC1) {
  const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
  // With one block and a zero IV, the CBC step XORs nothing into the input, so the result can be
  // compared with the vector for the bare cipher. Both calls also work in place on the same
  // buffer.
  const Bytes zeroIv(16, 0);
  Bytes block = plain;
  AES_Init(key.data());
  AES_Encrypt(block.data(), block.data(), 16, zeroIv.data());
  EXPECT_EQ(block, from_hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  AES_Decrypt(block.data(), block.data(), 16, zeroIv.data());
  EXPECT_EQ(block, plain);
}

TEST(Aes128, Sp80038aCbcVectors) {
  const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes cipher = from_hex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  AES_Init(key.data());
  Bytes out(plain.size() + 5, 0xEE);  // trailing partial block stays as it is
  AES_Encrypt(plain.data(), out.data(), 64, iv.data());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 64), cipher);
  EXPECT_EQ(out[64], 0xEE);
  Bytes back(64);
  // AES_Decrypt takes the output first and the input second, the reverse of AES_Encrypt above.
  // Neither takes a key; both use the one from the last AES_Init.
  AES_Decrypt(back.data(), cipher.data(), 64, iv.data());
  EXPECT_EQ(back, plain);
}

// The result is the next multiple of 16 strictly above the length, so 16 gives 32 and 1 gives 16.
// The buffer must have room for up to 16 bytes past the data.
TEST(Aes128, AddZerosAlwaysPads) {
  uint8_t buf[64];
  std::memset(buf, 0xFF, sizeof buf);
  EXPECT_EQ(AES_add_zeros(buf, 16), 32u);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(buf[i], 0);
  EXPECT_EQ(AES_add_zeros(buf, 1), 16u);
  EXPECT_EQ(AES_add_zeros(buf, 31), 32u);
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char *text;
    bool ok;
    Bytes bytes;
  };
  // The refused texts cover a length that is not a multiple of four, a character outside the
  // alphabet, data after padding, and a lone character before padding, whose 6 bits cannot fill a
  // byte. Empty input is refused as well, not decoded to zero bytes.
  const Case cases[] = {
      {"QUJD", true, {0x41, 0x42, 0x43}}, {"QQ==", true, {0x41}},   {"QUI=", true, {0x41, 0x42}},
      {"QUJDRA==", true, {0x41, 0x42, 0x43, 0x44}},                   {"", false, {}},
      {"QUJ", false, {}},                 {"Q*I=", false, {}},      {"QQ=A", false, {}},
      {"Q===", false, {}},                {"====", false, {}},
  };
  for (const Case &c : cases) {
    uint64_t length = 77;
    uint8_t *out = base64_decode(c.text, &length);
    EXPECT_EQ(out != nullptr, c.ok) << c.text;
    if (out != nullptr) {
      EXPECT_EQ(Bytes(out, out + length), c.bytes) << c.text;
      std::free(out);
    }
  }
}

}  // namespace
}  // namespace kelvo::test
