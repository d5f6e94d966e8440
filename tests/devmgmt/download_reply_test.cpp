// Downloads as a host runs them against a printer: each packet sent, the printer's reply fed back
// through getJsonString, the state and progress the host application gets, the next packet asked for.
#include <string>

#include "devmgmt/download_fixture.h"
#include "devmgmt/reply_fixture.h"

namespace kelvo::test {
namespace {

class DownloadReplies : public ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    pDownFileBuffLength = 512;
    end_downloads();
  }
  void TearDown() override { end_downloads(); }
};

// One step of the exchange: the packet the host sends, the printer's reply, what the host gets.
struct Step {
  uint8_t sentSubCmd;
  Bytes replyData;
  uint8_t replyType;
  uint32_t status;
  Members json;
};

// Sends each packet (the first from start), answers it as the printer would and checks the result.
void run_exchange(KVSendPack first, KVSendPack (*next)(), uint8_t group, const std::vector<Step> &steps) {
  const uint32_t odm = getODMPrinterType();
  KVSendPack pack = first;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const Step &s = steps[i];
    const Bytes sent = take(pack);
    const auto frames = read_frames(sent, odm);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, group);
    EXPECT_EQ(frames[0].subCmd, s.sentSubCmd);
    const Result r = feed(reply_frame(odm, s.replyType, group, s.sentSubCmd, s.replyData));
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.cmd, group);
    EXPECT_EQ(r.subCmd, s.sentSubCmd);
    EXPECT_EQ(members(r.json), s.json) << r.json;
    pack = next();
  }
  freeSendPack(pack);
}

TEST_F(DownloadReplies, FileProgressAfterEachReply) {
  const Bytes file(2048, 0x5A);
  const Bytes ok = {0x01, 0x00};
  run_exchange(getStartDownFileData(1, "fw.bin", file.data(), 2048, 0), getDownFileNextPackData, 2,
               {
                   {1, ok, kAnswer, 1, {{"downFileState", "1"}, {"downFileProgress", "0.000"}}},
                   {3, ok, kAnswer, 1, {{"downFileState", "2"}, {"downFileProgress", "0.000"}}},
                   {3, ok, kAnswer, 1, {{"downFileState", "2"}, {"downFileProgress", "0.250"}}},
                   // A failed part is reported; the download goes on with the next part.
                   {3, {0x02, 0x00}, kAnswer, 1, {{"downFileState", "6"}, {"downFileProgress", "0.500"}}},
                   {3, {0x09, 0x00}, kAnswer, 2, {{"downFileState", "9"}, {"downFileProgress", "0.750"}}},
                   {2, {}, kAnswer, 1, {{"downFileState", "3"}, {"downFileProgress", "1.000"}}},
               });
}

TEST_F(DownloadReplies, FileRepliesOfAnotherTypeFail) {
  const Bytes file(600, 1);
  run_exchange(getStartDownFileData(2, "", file.data(), 600, 0), getDownFileNextPackData, 2,
               {
                   {1, {0x01, 0x00}, kReport, 2, {{"downFileState", "6"}, {"downFileProgress", "0.000"}}},
                   {3, {0x01, 0x00}, kReport, 2, {{"downFileState", "6"}, {"downFileProgress", "0.000"}}},
                   {3, {0x01, 0x00}, kAnswer, 1, {{"downFileState", "2"}, {"downFileProgress", "0.853"}}},
                   {2, {}, kReport, 2, {{"downFileState", "6"}, {"downFileProgress", "1.000"}}},
               });
}

// The custom-print download is reported under ODM type 30; it keeps no progress until its end.
TEST_F(DownloadReplies, CustomPrintStates) {
  setODMType(30);
  const Bytes image(64 * 40 * 4, 0);  // 320 bytes of dots, in packets of 256 and 64
  pDownFileBuffLength = 256;
  run_exchange(QD_getStartDownCustomPrintData(1, 2, image.data(), 64, 40), QD_getDownCustomPrintNextPackData, 8,
               {
                   {9, {0x01}, kAnswer, 1, {{"downCustomPrintState", "1"}, {"downCustomPrintProgress", "0.000"}}},
                   {11, {0x01}, kAnswer, 1, {{"downCustomPrintState", "2"}, {"downCustomPrintProgress", "0.000"}}},
                   {11, {0x02}, kAnswer, 1, {{"downCustomPrintState", "7"}, {"downCustomPrintProgress", "0.000"}}},
                   {10, {0x01}, kAnswer, 1, {{"downCustomPrintState", "3"}, {"downCustomPrintProgress", "1.000"}}},
               });
}

}  // namespace
}  // namespace kelvo::test
