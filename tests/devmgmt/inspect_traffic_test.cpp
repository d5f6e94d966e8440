// kelvo-inspect on captured device-management traffic: host commands with their payloads and
// printer replies with the status and JSON the analysis gives, for plain and encrypted variants.
#include "decoders.h"
#include "devmgmt/reply_fixture.h"

namespace kelvo::test {
namespace {

using InspectTraffic = ReplyTest;

std::vector<std::string> lines(const inspect::Result &r) {
  std::vector<std::string> out;
  for (const inspect::Command &c : r.commands) out.push_back(inspect::summary_line(c));
  return out;
}

TEST_F(InspectTraffic, CommandsAndRepliesWithTheirJson) {
  for (const uint32_t odm : {28u, 163u}) {
    // Set before the stream is built, because the host commands are made for the variant in force.
    setODMType(odm);
    const ReplyOptions enc{.encrypted = odm == 163};
    // Host commands sit at indexes 0 and 2, replies at 1, 3 and 4. The temperature bytes 0x2D 0x01
    // are 301 tenths, shown as 30.1, and the last reply has a type that firmware answers do not
    // use.
    const Bytes stream = cat({take(getPrinterInfoSoftwareData()), reply_frame(odm, kAnswer, 1, 11, text_bytes("V1.2"), enc),
                              take(getPrinterInfoTEMPData()), reply_frame(odm, kAnswer, 1, 16, Bytes{0x2D, 0x01}, enc),
                              reply_frame(odm, 0x22, 1, 11, text_bytes("V"), enc)});
    const inspect::Result r = inspect::decode(stream);
    EXPECT_EQ(r.language, "devmgmt") << odm;
    ASSERT_EQ(r.commands.size(), 5u) << odm;
    EXPECT_EQ(r.commands[0].name, "SEND INFO 1/11");
    EXPECT_EQ(r.commands[0].detail, "payload: none");
    EXPECT_EQ(r.commands[1].name, "REPLY INFO 1/11");
    EXPECT_EQ(r.commands[1].detail, "type 0x21 status 1: {\n\t\"firmware\":\t\"V1.2\"\n}");
    EXPECT_EQ(r.commands[3].detail, "type 0x21 status 1: {\n\t\"devTemp\":\t\"30.1\"\n}");
    EXPECT_EQ(r.commands[4].detail, "type 0x22 status 2: {}");
    EXPECT_EQ(r.commands[4].problem, "reply fails its analysis (status 2)");
    EXPECT_EQ(r.problems(), 1u);
    // Everything after the summary's first line: the JSON's continuation lines are indented by ten
    // spaces to stay under the detail.
    EXPECT_EQ(lines(r)[1].substr(lines(r)[1].find('\n')), "\n          type 0x21 status 1: {\n          \t\"firmware\":\t\"V1.2\"\n          }");
    EXPECT_EQ(getODMPrinterType(), odm);  // the inspection leaves the variant as it was
  }
}

TEST_F(InspectTraffic, DamagedFramesAreFaults) {
  // A frame with a wrong CRC, a good one, and the first three bytes of a third. The good one must
  // come through although its neighbours are damaged.
  const Bytes stream = cat({reply_frame(28, kAnswer, 4, 9, text_bytes("1"), {.badCrc = true}),
                            reply_frame(28, kAnswer, 4, 9, text_bytes("2")), Bytes{0xA3, 0x1E, 0x1C}});
  // The decoder is named here, so the result does not depend on the language being recognised from
  // damaged bytes.
  const inspect::Result r = inspect::decode(stream, inspect::find_decoder("devmgmt"));
  std::vector<std::string> problems;
  for (const inspect::Command &c : r.commands) problems.push_back(c.problem);
  EXPECT_EQ(problems, (std::vector<std::string>{"CRC-32 mismatch", "", "truncated frame"}));
  // A print job stays with the protocol reader.
  setODMType(28);
  // Without a named decoder the language is found from the bytes themselves.
  EXPECT_EQ(inspect::decode(take(setPrinterPrintSpeedData(3))).language, "protocol");
}

}  // namespace
}  // namespace kelvo::test
