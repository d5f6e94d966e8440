// The diagnostic log's line format, the send-data dump and the platform helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "kelvo/common.h"
#include "support/support.h"

using namespace kelvo_test;
using testing::MatchesRegex;

namespace {

TEST(Log, EntriesAreTimeStampedAndEndInCrLf) {
  ScopedLogDir dir;
  // The return value counts the bytes of the formatted message alone, without the 20-byte stamp
  // and the closing CR LF.
  EXPECT_EQ(writeLogString("Enter main"), 10);
  EXPECT_EQ(writeLogString("argv[%d]:%s", 1, "42"), 10);
  EXPECT_EQ(writeLogString("two\nlines"), 9);
  // The length is in bytes of UTF-8, not characters, which is why strlen supplies the expected
  // number.
  EXPECT_EQ(writeLogString("不是灰度图片？ PPD被篡改？"), static_cast<int>(std::strlen("不是灰度图片？ PPD被篡改？")));
  const std::string log = dir.log();
  // Every entry: "YYYY-MM-DD hh:mm:ss ", the message as written, "\r\n".
  const std::string pattern = "dddd-dd-dd dd:dd:dd ";
  // Start of the current entry. "Enter main" takes 20 + 10 + 2 = 32 bytes, so the second entry is
  // expected at 32.
  size_t at = 0;
  for (const std::string message : {"Enter main", "argv[1]:42", "two\nlines", "不是灰度图片？ PPD被篡改？"}) {
    ASSERT_GE(log.size(), at + pattern.size()) << log;
    for (size_t i = 0; i < pattern.size(); ++i) {
      const char c = log[at + i];
      EXPECT_TRUE(pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == pattern[i])
          << "entry at " << at << ": " << log;
    }
    at += pattern.size();
    EXPECT_EQ(log.substr(at, message.size() + 2), message + "\r\n");
    at += message.size() + 2;
  }
  // Nothing may follow the last entry's line end.
  EXPECT_EQ(at, log.size());
  // The stamp is today's local time.
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  EXPECT_EQ(log.substr(0, 10), today);
}

TEST(Log, EachProcessStartsAFreshLogAndDump) {
  ScopedLogDir dir;
  // Leftovers of an earlier job; the first write to each file has to replace them, while later
  // writes in the same process append.
  write_text(dir.path() + "/MxxLog.log", "old job\r\n");
  write_text(dir.path() + "/MxxSendData.bin", "old data");
  writeLogString("new");
  const uint8_t bytes[] = {0x1B, 0x00, 0x40};
  writeDebugData(bytes, 3);
  pwriteHex(bytes, 1);
  EXPECT_EQ(log_messages(dir.log()), (std::vector<std::string>{"new"}));
  // writeDebugData and pwriteHex add to the same dump, and both write raw bytes: the three of the
  // first call, then 1B from the second.
  EXPECT_EQ(dir.dump(), (std::vector<uint8_t>{0x1B, 0x00, 0x40, 0x1B}));
}

TEST(Log, NullDumpDataOpensNothing) {
  ScopedLogDir dir;
  writeDebugData(nullptr, 100);
  // The file must not exist at all, even though the call claims 100 bytes.
  EXPECT_NE(access((dir.path() + "/MxxSendData.bin").c_str(), F_OK), 0);
}

TEST(Log, UnwritableDirectoryMakesLoggingASilentNoOp) {
  ScopedLogDir dir;
  setenv("KELVO_LOG_DIR", (dir.path() + "/missing/dir").c_str(), 1);
  EXPECT_EQ(writeLogString("lost"), -1);
  EXPECT_EQ(writeLogString("lost again"), -1);
  const uint8_t byte = 1;
  // This call reports no result, so the check is simply that it returns without a directory to
  // write to.
  writeDebugData(&byte, 1);
  // Retried on the next call once the directory exists.
  setenv("KELVO_LOG_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(writeLogString("found"), 5);
  EXPECT_EQ(log_messages(dir.log()), (std::vector<std::string>{"found"}));
}

TEST(Platform, DescribesTheBuildPlatform) {
  // These expectations hold on macOS only; on another platform the test fails.
  EXPECT_EQ(detect_os(), 3);
  EXPECT_STREQ(get_operating_system(), "macOS");
  char full[256];
  get_system_details(full, sizeof full);
  EXPECT_THAT(full, MatchesRegex(R"(macOS \(.+ .+\))"));
  // Room for seven characters and the terminator, so the text is cut to "macOS (" and still ends
  // in a null byte.
  char cut[8];
  get_os_details(cut, sizeof cut);
  EXPECT_EQ(std::string(cut), std::string(full).substr(0, 7));
}

TEST(Platform, ConsolePrintIsSilent) {
  testing::internal::CaptureStdout();
  kvPrintf("visible? %d\n", 1);
  init_library();
  // Text still waiting in the stdio buffer would otherwise escape the capture.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
