// The protocol configuration: file lookup, parse errors naming file and line, the setter, and no
// frames while the configuration is unusable.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "protocol/protocol_fixture.h"

namespace kelvo::test {
namespace {

using testing::HasSubstr;
using testing::Not;

const char *const kGood =
    "# comment line\n"
    "aes_key = 2B7E151628AED2A6ABF7158809CF4F3C\n"
    "  aes_iv=000102030405060708090a0b0c0d0e0f   # trailing comment\n"
    "\n"
    "crc_seed\t=\t0x5A3C96E1\n"
    "crc_seed_alt = 305419896\n"
    "auth_key_text = 0123456789abcdef\n";

class Config : public testing::Test {
 protected:
  std::filesystem::path dir_;
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-conf-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv("KELVO_CONF");
    kvLoadProtocolConfig(test_conf().c_str());
  }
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
  EXPECT_EQ(std::memcmp(s->aesKey, kKey, 16), 0);
  EXPECT_EQ(std::memcmp(s->aesIv, kIv, 16), 0);
  EXPECT_EQ(s->crcSeed, kSeed);
  EXPECT_EQ(s->crcSeedAlt, kSeedAlt);
  EXPECT_STREQ(s->authKeyText, "0123456789abcdef");
}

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
  EXPECT_THAT(error, Not(HasSubstr("2B7E1516")));
  EXPECT_THAT(error, Not(HasSubstr("0123456789abcdef")));
  setODMType(28);
  EXPECT_EQ(setPrinterPrintSpeedData(3).data, nullptr);
  uint32_t length = 5;
  EXPECT_EQ(HAL_KV_Protocol_PacketBuid({1, 1, 0, 1, 1, 0}, nullptr, &length), nullptr);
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

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigErrors,
    testing::Values(
        BadCase{"UnknownName", with_line(4, "aes_mode = cbc"), "4: unknown name \"aes_mode\""},
        BadCase{"NoEquals", with_line(2, "aes_key 2B7E151628AED2A6ABF7158809CF4F3C"), "2: expected a line"},
        BadCase{"ShortKey", with_line(2, "aes_key = 2B7E151628AED2A6ABF7158809CF4F"), "2: aes_key must be 32"},
        BadCase{"NonHexIv", with_line(3, "aes_iv = 000102030405060708090A0B0C0D0EXY"), "3: aes_iv must be 32"},
        BadCase{"ZeroSeed", with_line(5, "crc_seed = 0"), "5: crc_seed must be a non-zero"},
        BadCase{"SeedTooLarge", with_line(6, "crc_seed_alt = 0x100000000"), "6: crc_seed_alt must be"},
        BadCase{"SeedNotNumber", with_line(6, "crc_seed_alt = 12ab"), "6: crc_seed_alt must be"},
        BadCase{"AuthTextLength", with_line(7, "auth_key_text = 0123456789abcde"), "7: auth_key_text must be exactly"},
        BadCase{"EmptyValue", with_line(5, "crc_seed ="), "5: no value for crc_seed"},
        BadCase{"GivenTwice", with_line(4, "crc_seed_alt = 7"), "6: crc_seed_alt is given twice"},
        BadCase{"Missing", with_line(7, "# auth_key_text removed"), " no line gives auth_key_text"},
        BadCase{"Template", "", " no line gives aes_key"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Config, InstalledTemplateMustBeEdited) {
  EXPECT_EQ(kvLoadProtocolConfig(KELVO_SOURCE_DIR "/conf/kelvo.conf"), -1);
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
  EXPECT_EQ(kvLoadProtocolConfig(nullptr), -1);
  EXPECT_THAT(kvGetProtocolConfigError(), HasSubstr("none.conf"));
}

TEST_F(Config, SetterTakesPrecedenceAndChecksArguments) {
  ASSERT_EQ(kvLoadProtocolConfig((dir_ / "absent.conf").c_str()), -1);
  EXPECT_EQ(kvSetProtocolConfig(kKey, kIv, 0, kSeedAlt, "0123456789abcdef"), 1);
  EXPECT_EQ(kvSetProtocolConfig(kKey, kIv, kSeed, kSeedAlt, "short"), 1);
  EXPECT_EQ(kvSetProtocolConfig(nullptr, kIv, kSeed, kSeedAlt, "0123456789abcdef"), 1);
  EXPECT_EQ(kvProtocolConfigIsUsable(), 0);
  ASSERT_EQ(kvSetProtocolConfig(kKey, kIv, kSeed, kSeedAlt, "0123456789abcdef"), 0);
  EXPECT_EQ(kvProtocolConfigIsUsable(), 1);
  EXPECT_STREQ(kvGetProtocolConfigError(), "");
  setODMType(28);
  const Bytes frame = take(setPrinterPrintDarknessData("12,8"));
  ASSERT_EQ(frame.size(), 18u);
  EXPECT_EQ(u32(frame.data() + 14), zlib_crc(kSeed, frame.data() + 6, 8));
}

}  // namespace
}  // namespace kelvo::test
