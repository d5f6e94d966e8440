// The connection handshake against a simulated printer for ODM types 28, 27, 30 and 163: the
// request frames, the events the host sees in every reply order, each failure, the connection
// object, the replies after connection, the stored sizes; the key, the challenge and MD5 itself.
#include <algorithm>
#include <map>
#include <numeric>
#include <optional>

#include "devmgmt/md5.h"
#include "devmgmt/reply_fixture.h"

namespace kelvo::test {
namespace {

const std::string kSerial = "SN123456";
// MD5 of kSerial followed by the test configuration's key text, digits 9 to 24.
const std::string kKey = "78e360dd4ea54655";
const std::string kIdentityJson = R"({"DevName":"K1","Firmware":"1.0","HWVer":"A","SN":"SN123456"})";

// Answers each request frame as the printer's firmware does; a reply can be replaced per
// sub-command.
struct Printer {
  uint32_t odm;
  std::map<uint8_t, Bytes> replace = {};
  std::optional<std::string> md5 = {};  // the challenge answer; none: the right one
  bool upperCase = false;               // the right answer in upper-case digits

  Bytes answer(const Frame &request) const {
    Bytes data;
    if (replace.count(request.subCmd) != 0) {
      data = replace.at(request.subCmd);
    } else {
      switch (request.subCmd) {
        case 1: data = cat({item(1, Bytes{1}), item(2, Bytes{2}), item(3, Bytes{0x00, 0x08})}); break;
        case 6: data = text_bytes(kSerial); break;
        case 23: {
          const std::string code(request.payload.begin() + 3, request.payload.end());
          std::string answer = md5.value_or(devmgmt::md5_hex(code + kKey));
          if (upperCase) std::transform(answer.begin(), answer.end(), answer.begin(), ::toupper);
          data = cat({item(1, code), item(2, answer), item(3, kSerial), item(4, "AUTH")});
          break;
        }
        case 3: data = text_bytes(kIdentityJson); break;
        case 4:
          data = cat({item(1, Bytes{7}), item(2, Bytes{3}), item(3, Bytes{0xCB, 0x00}), item(4, Bytes{0x80, 0x01})});
          break;
        case 14: data = cat({item(1, Bytes{0x0A, 0x01}), item(2, Bytes{0xE8, 0x03}), item(3, Bytes{0x01})}); break;
        default: break;  // 2 (key), 25 (clock), 30: acknowledged without data
      }
    }
    return reply_frame(odm, kAnswer, request.cmd, request.subCmd, data, {.encrypted = odm == 163});
  }
};

// A request of group 1 without payload, as the printer receives it.
Frame request(uint8_t subCmd) {
  Frame f;
  f.cmd = 1;
  f.subCmd = subCmd;
  return f;
}

struct Event {
  uint32_t status;
  uint8_t cmd, subCmd, replyType;
  std::string json;
};

Event event_of(const Result &r) { return {r.status, r.cmd, r.subCmd, r.replyType, r.json}; }

class Handshake : public ReplyTest {
 protected:
  // Request frames of a pack, checked and decrypted.
  static std::vector<Frame> frames_of(KVSendPack pack) { return read_frames(take(pack), getODMPrinterType()); }

  // The replies to the requests in the given order; the event of each.
  static std::vector<Event> reply(const Printer &p, const std::vector<Frame> &requests,
                                  const std::vector<size_t> &order) {
    std::vector<Event> events;
    for (size_t i : order) {
      const Result r = feed(p.answer(requests[i]));
      EXPECT_TRUE(r.earlierQuiet);
      events.push_back(event_of(r));
    }
    return events;
  }

  static std::vector<size_t> in_order(size_t n) {
    std::vector<size_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
  }

  // Runs both steps in order; the events of step two.
  static std::vector<Event> connect(const Printer &p) {
    const auto first = frames_of(getProtocolData());
    const auto events = reply(p, first, in_order(first.size()));
    EXPECT_EQ(events.back().status, 1u);
    const auto second = frames_of(getShakeData());
    return reply(p, second, in_order(second.size()));
  }
};

const Members kConnection28 = {
    {"shakeHandCode", "?"}, {"shakeHandMD5", "?"}, {"shakeHandSN", kSerial}, {"shakeHandAuthCode", "AUTH"},
    {"batteryVoltage", "2.66"}, {"batteryPercent", "100.0"}, {"batteryState", "1"}, {"devName", "K1"},
    {"firmware", "1.0"}, {"hwVer", "A"}, {"sn", kSerial}, {"manufacturer", "Kelvo"}, {"devProdType", "7"},
    {"supportPaperSize", "3"}, {"dpi", "203"}, {"widthMaxDot", "384"}};

// The connection object with the challenge's code and answer filled in from what was stored.
Members expected_connection28() {
  Members m = kConnection28;
  m[0].second = devmgmt::shakeCodeStr;
  m[1].second = devmgmt::md5_hex(m[0].second + kKey);
  return m;
}

TEST_F(Handshake, Type28RequestFrames) {
  const auto first = frames_of(getProtocolData());
  ASSERT_EQ(first.size(), 2u);
  for (const Frame &f : first) {
    EXPECT_EQ(f.cmd, 1);
    EXPECT_EQ(f.encryption, 0);
    EXPECT_TRUE(f.payload.empty());
  }
  EXPECT_EQ(first[0].subCmd, 1);
  EXPECT_EQ(first[1].subCmd, 6);
  EXPECT_EQ(take(getProtocolData()).size(), 30u);

  feed(Printer{28}.answer(first[1]));  // the serial number the key is made from
  const auto second = frames_of(getShakeData());
  ASSERT_EQ(second.size(), 5u);
  std::vector<int> subs;
  for (const Frame &f : second) subs.push_back(f.subCmd);
  EXPECT_EQ(subs, (std::vector<int>{2, 23, 3, 4, 14}));
  EXPECT_EQ(std::string(second[0].payload.begin(), second[0].payload.end()), kKey);
  ASSERT_EQ(second[1].payload.size(), 19u);
  EXPECT_EQ(Bytes(second[1].payload.begin(), second[1].payload.begin() + 3), (Bytes{0x01, 0x10, 0x00}));
  const std::string code(second[1].payload.begin() + 3, second[1].payload.end());
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(second[i].payload.empty());

  char *key = getMD5();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::string(key), kKey);
  std::free(key);
}

// Eight bytes from the system's random source: two challenges within one second differ.
TEST_F(Handshake, ChallengeIsFreshEachTime) {
  auto challenge = [] { return frames_of(getShakeData()).at(1).payload; };
  EXPECT_NE(challenge(), challenge());
}

// Step one completes with whichever of its replies comes last; the connection with whichever of
// the five step-two replies comes last.
TEST_F(Handshake, Type28InEveryReplyOrder) {
  const Printer printer{28};
  for (const std::vector<size_t> &firstOrder : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
    std::vector<size_t> order = in_order(5);
    do {
      const auto first = frames_of(getProtocolData());
      const auto one = reply(printer, first, firstOrder);
      EXPECT_EQ(one[0].status, 0u);
      EXPECT_EQ(one[0].json, "{}");
      EXPECT_EQ(one[1].status, 1u);
      EXPECT_EQ(one[1].cmd, 0);
      EXPECT_EQ(one[1].subCmd, 0);
      EXPECT_EQ(one[1].replyType, kAnswer);
      EXPECT_EQ(one[1].json, "{}");

      const auto second = frames_of(getShakeData());
      const auto two = reply(printer, second, order);
      for (size_t i = 0; i + 1 < two.size(); ++i) {
        EXPECT_EQ(two[i].status, 0u);
        EXPECT_EQ(two[i].json, "{}");
        EXPECT_EQ(two[i].cmd, 1);
        EXPECT_EQ(two[i].subCmd, second[order[i]].subCmd);
      }
      EXPECT_EQ(two.back().status, 1u);
      EXPECT_EQ(two.back().cmd, 0);
      EXPECT_EQ(two.back().subCmd, 1);
      EXPECT_EQ(members(two.back().json), expected_connection28());
      EXPECT_EQ(isConnect(), 1u);
    } while (std::next_permutation(order.begin(), order.end()) && !HasFailure());
  }
}

// Once connected, information replies pass through; version and key replies report the events
// again; the clock reply passes with "{}".
TEST_F(Handshake, RepliesAfterConnection) {
  const Printer printer{28};
  ASSERT_EQ(connect(printer).back().status, 1u);
  const auto identity = event_of(feed(printer.answer(request(3))));
  EXPECT_EQ(identity.status, 1u);
  EXPECT_EQ(identity.subCmd, 3);
  EXPECT_EQ(members(identity.json).size(), 9u);
  EXPECT_EQ(members(identity.json)[8], (std::pair<std::string, std::string>{"manufacturer", "Kelvo"}));

  const auto battery = event_of(feed(printer.answer(request(14))));
  EXPECT_EQ(battery.status, 1u);
  EXPECT_EQ(members(battery.json)[0], (std::pair<std::string, std::string>{"batteryVoltage", "2.66"}));

  const auto serial = event_of(feed(printer.answer(request(6))));
  EXPECT_EQ(serial.status, 1u);
  EXPECT_EQ(members(serial.json), (Members{{"sn", kSerial}}));

  const auto version = event_of(feed(printer.answer(request(1))));
  EXPECT_EQ(version.status, 1u);
  EXPECT_EQ(version.cmd, 0);
  EXPECT_EQ(version.subCmd, 0);
  EXPECT_EQ(version.json, "{}");

  const auto clock = event_of(feed(printer.answer(request(25))));
  EXPECT_EQ(clock.status, 1u);
  EXPECT_EQ(clock.subCmd, 25);
  EXPECT_EQ(clock.json, "{}");

  const auto key = event_of(feed(printer.answer(request(2))));
  EXPECT_EQ(key.status, 1u);
  EXPECT_EQ(key.subCmd, 1);
  EXPECT_EQ(members(key.json), expected_connection28());

  // An incomplete information reply is a failure once connected, with its own identifiers.
  const auto emptyBattery = event_of(feed(reply_frame(28, kAnswer, 1, 14, item(3, Bytes{1}))));
  EXPECT_EQ(emptyBattery.status, 2u);
  EXPECT_EQ(emptyBattery.subCmd, 14);
  EXPECT_EQ(emptyBattery.json, "{}");
}

struct FailureCase {
  const char *name;
  uint32_t odm;
  Printer printer;
  uint8_t step;  // the event's subCmd: 0 first step, 1 second
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

const FailureCase kFailures[] = {
    {"VersionWithoutAlgo", 28, {28, {{1, cat({item(1, Bytes{1}), item(3, Bytes{0x00, 0x08})})}}}, 0},
    {"EmptySerial", 28, {28, {{6, Bytes{}}}}, 0},
    {"WrongAnswer", 28, {28, {}, "0123456789abcdef0123456789abcdef"}, 1},
    {"EmptyAnswer", 28, {28, {}, ""}, 1},
    {"UpperCaseAnswer", 28, {28, {}, {}, true}, 1},
    {"ChallengeWithoutAuthCode", 27, {27, {{23, cat({item(1, "c"), item(3, "S")})}}}, 1},
    {"IdentityWithoutSerial", 28, {28, {{3, text_bytes(R"({"DevName":"K1","Firmware":"1.0","HWVer":"A"})")}}}, 1},
    {"IdentityNotJson", 27, {27, {{3, text_bytes("K1")}}}, 1},
    {"ModelWithoutWidth", 163, {163, {{4, cat({item(1, Bytes{7}), item(2, Bytes{3}), item(3, Bytes{0xCB})})}}}, 1},
    {"BatteryEmpty", 28, {28, {{14, Bytes{}}}}, 1},
};

class HandshakeFailure : public Handshake, public testing::WithParamInterface<FailureCase> {};

// A failed item ends its step with status 2, reply type 0x22 and "{}"; the connection never comes.
TEST_P(HandshakeFailure, EndsTheStep) {
  const FailureCase &c = GetParam();
  setODMType(c.odm);
  const Printer &printer = c.printer;
  std::vector<Event> events;
  const auto first = frames_of(getProtocolData());
  for (const Frame &f : first) events.push_back(event_of(feed(printer.answer(f))));
  if (c.step == 1) {
    for (const Frame &f : frames_of(getShakeData())) events.push_back(event_of(feed(printer.answer(f))));
  }
  const auto failed = std::find_if(events.begin(), events.end(), [](const Event &e) { return e.status == 2; });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(failed->cmd, 0);
  EXPECT_EQ(failed->subCmd, c.step);
  EXPECT_EQ(failed->replyType, 0x22);
  EXPECT_EQ(failed->json, "{}");
  EXPECT_EQ(isConnect(), 0u);
  for (const Event &e : events) EXPECT_FALSE(e.status == 1 && e.cmd == 0 && e.subCmd == 1);
}

INSTANTIATE_TEST_SUITE_P(EachItem, HandshakeFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// ODM type 27 needs no MD5 answer: a wrong or empty one passes.
TEST_F(Handshake, Type27AcceptsAnyAnswer) {
  setODMType(27);
  for (const char *md5 : {"0123456789abcdef0123456789abcdef", ""}) {
    const auto events = connect(Printer{27, {}, md5});
    EXPECT_EQ(events.back().status, 1u) << md5;
    EXPECT_EQ(events.back().subCmd, 1) << md5;
    EXPECT_EQ(members(events.back().json)[1], (std::pair<std::string, std::string>{"shakeHandMD5", md5}));
    EXPECT_EQ(members(events.back().json)[11], (std::pair<std::string, std::string>{"manufacturer", ""}));
  }
}

TEST_F(Handshake, Type163) {
  setODMType(163);
  const Bytes request = take(getProtocolData());
  EXPECT_EQ(request[0], 0xA3);
  EXPECT_EQ(request[1], 0x20);
  const auto first = read_frames(request, 163);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].subCmd, 1);
  const Printer printer{163};
  EXPECT_EQ(event_of(feed(printer.answer(first[0]))).status, 1u);

  const auto second = frames_of(getShakeData());
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].subCmd, 3);
  EXPECT_EQ(second[1].subCmd, 4);
  EXPECT_EQ(second[2].subCmd, 30);
  EXPECT_EQ(second[2].payload, Bytes{0x01});
  for (const Frame &f : second) EXPECT_EQ(f.encryption, 0x20);
  const auto events = reply(printer, second, {2, 0, 1});
  EXPECT_EQ(events[0].status, 3u);  // the answer to 1/30 is not analysed
  EXPECT_EQ(events[1].status, 0u);
  EXPECT_EQ(events[2].status, 1u);
  EXPECT_EQ(events[2].subCmd, 1);
  EXPECT_EQ(members(events[2].json),
            (Members{{"devName", "K1"}, {"firmware", "1.0"}, {"hwVer", "A"}, {"sn", kSerial}, {"manufacturer", ""},
                     {"devProdType", "7"}, {"supportPaperSize", "3"}, {"dpi", "203"}, {"widthMaxDot", "384"}}));
}

TEST_F(Handshake, Type30NeedsTheClockReply) {
  setODMType(30);
  const auto first = frames_of(getProtocolData());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].encryption, 0);
  const Printer printer{30};
  EXPECT_EQ(event_of(feed(printer.answer(first[0]))).status, 1u);

  const auto second = frames_of(getShakeData());
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2].subCmd, 25);
  EXPECT_EQ(second[2].payload.size(), 4u);
  const auto events = reply(printer, second, {1, 0});
  EXPECT_EQ(events[1].status, 0u);
  EXPECT_EQ(isConnect(), 0u);
  const auto clock = reply(printer, second, {2});
  EXPECT_EQ(clock[0].status, 1u);
  EXPECT_EQ(clock[0].subCmd, 1);
  EXPECT_EQ(members(clock[0].json).size(), 9u);
  // Connected, a new clock reply passes with "{}".
  const auto again = reply(printer, second, {2});
  EXPECT_EQ(again[0].status, 1u);
  EXPECT_EQ(again[0].subCmd, 25);
  EXPECT_EQ(again[0].json, "{}");
}

// The printer's packet size sets the download packet size; the model reply the print width; a
// new connection clears both.
TEST_F(Handshake, StoredSizes) {
  struct SizeCase {
    uint32_t odm, buffLength, downFile;
  };
  for (const SizeCase c : {SizeCase{28, 2048, 1792}, {163, 2048, 1792}, {28, 300, 256}, {28, 100, 512},
                           {28, 20, 512}, {163, 287, 256}, {28, 33, 512}, {28, 41, 512}}) {
    setODMType(c.odm);
    const auto first = frames_of(getProtocolData());
    Bytes length = {static_cast<uint8_t>(c.buffLength), static_cast<uint8_t>(c.buffLength >> 8)};
    feed(Printer{c.odm, {{1, cat({item(1, Bytes{1}), item(2, Bytes{2}), item(3, length)})}}}.answer(first[0]));
    EXPECT_EQ(getMaxDataLengthOnePackage(), c.buffLength);
    EXPECT_EQ(getDownFileOnePackage(), c.downFile) << c.odm << " " << c.buffLength;
  }
  setODMType(28);
  connect(Printer{28});
  EXPECT_EQ(getMaxWidthDot_l(), 384u);
  EXPECT_EQ(pVer, 1);
  EXPECT_EQ(pAlgo, 2);
  take(getProtocolData());
  EXPECT_EQ(getMaxWidthDot_l(), 2592u);
  EXPECT_EQ(getMaxDataLengthOnePackage(), 0u);
  EXPECT_EQ(getDownFileOnePackage(), 0u);
  EXPECT_EQ(devmgmt::snStr[0], '\0');
}

// Stored texts keep at most 199 bytes.
TEST_F(Handshake, LongTextsAreCut) {
  const std::string longName(300, 'n');
  const Printer printer{28, {{3, text_bytes(R"({"DevName":")" + longName + R"(","Firmware":"1","HWVer":"A","SN":"S"})")}}};
  const auto events = connect(printer);
  ASSERT_EQ(events.back().status, 1u);
  EXPECT_EQ(members(events.back().json)[7].second, std::string(199, 'n'));
}

// Items that fit one by one can make a connection object too large for the record: the step fails
// rather than hand over a cut text.
TEST_F(Handshake, ConnectionObjectTooLargeFailsTheStep) {
  setODMType(27);
  const std::string wide(199, '\x01');  // six characters each in JSON
  std::string escaped;
  for (int i = 0; i < 199; ++i) escaped += "\\u0001";
  const Printer printer{27,
                        {{23, cat({item(1, wide), item(3, wide), item(4, wide)})},
                         {3, text_bytes(R"({"DevName":")" + escaped + R"(","Firmware":"1","HWVer":"A","SN":"S"})")}}};
  const auto events = connect(printer);
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].status, 0u) << i;
  EXPECT_EQ(events.back().status, 2u);
  EXPECT_EQ(events.back().subCmd, 1);
  EXPECT_EQ(events.back().replyType, 0x22);
  EXPECT_EQ(events.back().json, "{}");
}

TEST_F(Handshake, ChallengeAnswerCheck) {
  std::strcpy(devmgmt::encryptionKeyStr, kSerial.c_str());
  const std::string right = "f7210b09183b837fc2c7629d7738f389";  // MD5 of "0011223344556677" + key
  std::string upper = right;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(isCheckMD5Success("0011223344556677", right.c_str()), 1u);
  for (const std::string &wrong : {upper, right.substr(0, 31), right + "0", std::string()}) {
    EXPECT_EQ(isCheckMD5Success("0011223344556677", wrong.c_str()), 0u) << wrong;
  }
  EXPECT_EQ(isCheckMD5Success(nullptr, right.c_str()), 0u);
  setODMType(27);
  EXPECT_EQ(isCheckMD5Success("0011223344556677", "anything"), 1u);
}

// Without a usable configuration nothing is sent, no key is derived and no reply is accepted.
TEST_F(Handshake, NothingWithoutConfiguration) {
  const Bytes reply = reply_frame(28, kAnswer, 1, 11, text_bytes("V"));
  ASSERT_NE(kvLoadProtocolConfig("/nonexistent/kelvo.conf"), 0);
  const KVSendPack first = getProtocolData();
  const KVSendPack second = getShakeData();
  char *key = getMD5();
  mark_connected();
  const Result r = feed(reply);
  ASSERT_EQ(kvLoadProtocolConfig(test_conf().c_str()), 0);
  EXPECT_EQ(first.data, nullptr);
  EXPECT_EQ(second.data, nullptr);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(feed(reply).status, 1u);
}

TEST(Md5, RfcTestSuite) {
  const std::pair<const char *, const char *> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &[text, digest] : suite) EXPECT_EQ(devmgmt::md5_hex(text), digest) << text;
  // Block boundaries: 55, 56 and 64 bytes pad differently.
  EXPECT_EQ(devmgmt::md5_hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(devmgmt::md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(devmgmt::md5_hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

}  // namespace
}  // namespace kelvo::test
