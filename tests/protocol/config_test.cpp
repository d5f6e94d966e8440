// The protocol configuration: file lookup, parse errors naming file and line, the setter, and no
// frames while the configuration is unusable.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "protocol/protocol_fixture.h"

namespace kelvo::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Cases below refer to these seven lines by number, counted from 1, so adding or moving a line
// shifts the expected errors. The text mixes accepted forms: upper and lower case hex,
// indentation, a trailing comment, a blank line, tabs around '=', and seeds in hex and in decimal.
// The last line needs its newline too, because with_line searches for one on each line.
const char *const kGood =
    "# comment line\n"
    "aes_key = 00112233445566778899AABBCCDDEEFF\n"
    "  aes_iv=f0e1d2c3b4a5968778695a4b3c2d1e0f   # trailing comment\n"
    "\n"
    "crc_seed\t=\t0xDEADBEEF\n"
    "crc_seed_alt = 4000000000\n"
    "auth_key_text = fedcba9876543210\n";

class Config : public testing::Test {
 protected:
  std::filesystem::path dir_;
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-conf-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv("KELVO_CONF");
    // The loaded configuration is state of the whole process, so the regular test file is loaded
    // again; otherwise a test that ended with a failed load would leave the next one without
    // usable settings.
    kvLoadProtocolConfig(test_conf().c_str());
  }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. The name is fixed: a second call in one test overwrites the first file.
  std::string write(const std::string &text) {
    const auto path = (dir_ / "kelvo.conf").string();
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(Config, GoodFileGivesTheTestFrames) {
  ASSERT_EQ(kvLoadProtocolConfig(write(kGood).c_str()), 0) << kvGetProtocolConfigError();
  EXPECT_EQ(kvProtocolConfigIsUsable(), 1);
  EXPECT_STREQ(kvGetProtocolConfigError(), "");
  const kelvo::protocol::Secrets *s = kelvo::protocol::secrets();
  ASSERT_NE(s, nullptr);
  const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const uint8_t iv[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                          0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
  EXPECT_EQ(std::memcmp(s->aesKey, key, 16), 0);
  EXPECT_EQ(std::memcmp(s->aesIv, iv, 16), 0);
  EXPECT_EQ(s->crcSeed, 0xDEADBEEFu);
  // 4000000000 lies above the signed 32-bit maximum of 2147483647, so the decimal form has to be
  // read as unsigned.
  EXPECT_EQ(s->crcSeedAlt, 4000000000u);
  EXPECT_STREQ(s->authKeyText, "fedcba9876543210");
}

// The name in what becomes part of the test name, so it may hold only letters, digits and
// underscores. An error tied to a line has a message starting with its number, as in "4: unknown
// name"; one without a line starts with a space.
struct BadCase {
  const char *what;
  std::string text;
  const char *message;  // after "<file>:"
};

class ConfigErrors : public Config, public testing::WithParamInterface<BadCase> {};

TEST_P(ConfigErrors, NameFileAndLineAndBuildNoFrames) {
  const std::string path = write(GetParam().text);
  EXPECT_EQ(kvLoadProtocolConfig(path.c_str()), -1);
  EXPECT_EQ(kvProtocolConfigIsUsable(), 0);
  const std::string error = kvGetProtocolConfigError();
  EXPECT_THAT(error, HasSubstr(path + ":" + GetParam().message));
  // The values themselves never appear in the error.
  EXPECT_THAT(error, Not(HasSubstr("00112233")));
  EXPECT_THAT(error, Not(HasSubstr("fedcba9876543210")));
  // Type 28 sends its frames unencrypted, yet the builders below must still refuse: a bad key or
  // IV blocks them even where no encryption would take place.
  setODMType(28);
  EXPECT_EQ(setPrinterPrintSpeedData(3).data, nullptr);
  uint32_t length = 5;
  EXPECT_EQ(HAL_KV_Protocol_PacketBuid({1, 1, 0, 1, 1, 0}, nullptr, &length), nullptr);
  // 1664 dots are 208 bytes a row, so four rows take 832 bytes.
  const Bytes page(208 * 4, 0);
  uint32_t size = 0;
  EXPECT_EQ(getAllCompressImagePart(page.data(), 1664, 4, 0, 0, 1, &size).data, nullptr);
  EXPECT_EQ(size, 0u);
}

std::string with_line(int replaced, const std::string &line) {
  std::string out;
  int n = 0;
  for (const char *p = kGood; *p != '\0';) {
    const char *end = std::strchr(p, '\n');
    std::string current(p, end);
    out += (++n == replaced ? line : current) + "\n";
    p = end + 1;
  }
  return out;
}

// The values sit just past a limit where there is one: 30 hex digits instead of 32, 15 characters
// of text instead of 16, and 0x100000000, which is 2^32 and one more than a 32-bit seed can hold.
// "12ab" begins with digits, so a parser that stopped at the first bad character would accept it
// as 12.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigErrors,
    testing::Values(
        BadCase{"UnknownName", with_line(4, "aes_mode = cbc"), "4: unknown name \"aes_mode\""},
        // A value written left of the '=' is not echoed.
        BadCase{"KeyLeftOfEquals", with_line(2, "00112233445566778899AABBCCDDEEFF = aes_key"),
                "2: unknown name left of '='"},
        BadCase{"KeyTextLeftOfEquals", with_line(7, "fedcba9876543210 = auth_key_text"),
                "7: unknown name left of '='"},
        BadCase{"NoEquals", with_line(2, "aes_key 00112233445566778899AABBCCDDEEFF"), "2: expected a line"},
        BadCase{"ShortKey", with_line(2, "aes_key = 00112233445566778899AABBCCDDEE"), "2: aes_key must be 32"},
        BadCase{"NonHexIv", with_line(3, "aes_iv = f0e1d2c3b4a5968778695a4b3c2d1eXY"), "3: aes_iv must be 32"},
        BadCase{"ZeroSeed", with_line(5, "crc_seed = 0"), "5: crc_seed must be a non-zero"},
        BadCase{"SeedTooLarge", with_line(6, "crc_seed_alt = 0x100000000"), "6: crc_seed_alt must be"},
        BadCase{"SeedNotNumber", with_line(6, "crc_seed_alt = 12ab"), "6: crc_seed_alt must be"},
        BadCase{"AuthTextLength", with_line(7, "auth_key_text = fedcba987654321"), "7: auth_key_text must be exactly"},
        BadCase{"EmptyValue", with_line(5, "crc_seed ="), "5: no value for crc_seed"},
        BadCase{"GivenTwice", with_line(4, "crc_seed_alt = 7"), "6: crc_seed_alt is given twice"},
        BadCase{"Missing", with_line(7, "# auth_key_text removed"), " no line gives auth_key_text"},
        BadCase{"Template", "", " no line gives aes_key"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Config, InstalledTemplateMustBeEdited) {
  EXPECT_EQ(kvLoadProtocolConfig(KELVO_SOURCE_DIR "/conf/kelvo.conf"), -1);
  // The 10 is the position of the aes_key line in the template, so lines added or removed above it
  // there require a change here.
  EXPECT_THAT(kvGetProtocolConfigError(), HasSubstr("kelvo.conf:10: aes_key must be 32 hexadecimal digits"));
}

TEST_F(Config, MissingFileNamesIt) {
  const std::string path = (dir_ / "absent.conf").string();
  EXPECT_EQ(kvLoadProtocolConfig(path.c_str()), -1);
  EXPECT_THAT(kvGetProtocolConfigError(), HasSubstr(path + ": cannot be read"));
}

TEST_F(Config, EnvironmentNamesTheFile) {
  setenv("KELVO_CONF", write(kGood).c_str(), 1);
  EXPECT_EQ(kvLoadProtocolConfig(nullptr), 0) << kvGetProtocolConfigError();
  setenv("KELVO_CONF", (dir_ / "none.conf").c_str(), 1);
  // The second load fails because the variable is read again on each call with a null path, not
  // remembered from the first.
  EXPECT_EQ(kvLoadProtocolConfig(nullptr), -1);
  EXPECT_THAT(kvGetProtocolConfigError(), HasSubstr("none.conf"));
}

// Only a regular file of a few kilobytes is read: /dev/zero once streamed 2 GB before failing and
// a FIFO blocked the caller for good.
TEST_F(Config, OnlyARegularFileOfSensibleSizeIsRead) {
  // Nothing opens the other end of this FIFO, so a plain blocking open for reading would hang the
  // test.
  const std::string fifo = (dir_ / "fifo.conf").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string padded = kGood;
  // The settings before this comment are valid, which leaves size as the only reason to refuse the
  // file: 70 * 1024 is 71680 bytes, above the limit of 65536.
  padded += "# " + std::string(70 * 1024, 'x') + "\n";
  const std::string big = (dir_ / "big.conf").string();
  std::ofstream(big) << padded;
  const struct {
    std::string path, error;
  } cases[] = {{"/dev/zero", "not a regular file"},
               {fifo, "not a regular file"},
               {dir_.string(), "not a regular file"},
               {big, "larger than 65536 bytes"}};
  for (const auto &c : cases) {
    setenv("KELVO_CONF", c.path.c_str(), 1);
    EXPECT_EQ(kvLoadProtocolConfig(nullptr), -1) << c.path;
    EXPECT_THAT(kvGetProtocolConfigError(), HasSubstr(c.path + ": " + c.error));
    EXPECT_EQ(kvProtocolConfigIsUsable(), 0);
  }
  std::filesystem::create_symlink(write(kGood), dir_ / "link.conf");  // a link to a good file is fine
  EXPECT_EQ(kvLoadProtocolConfig((dir_ / "link.conf").c_str()), 0) << kvGetProtocolConfigError();
}

TEST_F(Config, SetterTakesPrecedenceAndChecksArguments) {
  const kelvo::protocol::Secrets t = test_secrets();
  const uint8_t *kKey = t.aesKey, *kIv = t.aesIv;
  const uint32_t kSeed = t.crcSeed, kSeedAlt = t.crcSeedAlt;
  // Starting from a failed load makes the later usable check meaningful: had the settings been
  // usable already, a refused setter call could not be told from one that took effect. It also
  // leaves an error text for the successful call to clear.
  ASSERT_EQ(kvLoadProtocolConfig((dir_ / "absent.conf").c_str()), -1);
  EXPECT_EQ(kvSetProtocolConfig(kKey, kIv, 0, kSeedAlt, t.authKeyText), 1);
  EXPECT_EQ(kvSetProtocolConfig(kKey, kIv, kSeed, kSeedAlt, "short"), 1);
  EXPECT_EQ(kvSetProtocolConfig(nullptr, kIv, kSeed, kSeedAlt, t.authKeyText), 1);
  EXPECT_EQ(kvProtocolConfigIsUsable(), 0);
  ASSERT_EQ(kvSetProtocolConfig(kKey, kIv, kSeed, kSeedAlt, t.authKeyText), 0);
  EXPECT_EQ(kvProtocolConfigIsUsable(), 1);
  EXPECT_STREQ(kvGetProtocolConfigError(), "");
  setODMType(28);
  const Bytes frame = take(setPrinterPrintDarknessData("12,8"));
  // 6 bytes of outer header, 8 covered by the checksum (5 of inner header and 3 of payload) and 4
  // of CRC make 18, which puts the CRC at offset 14.
  ASSERT_EQ(frame.size(), 18u);
  EXPECT_EQ(u32(frame.data() + 14), zlib_crc(kSeed, frame.data() + 6, 8));
}

}  // namespace
}  // namespace kelvo::test
