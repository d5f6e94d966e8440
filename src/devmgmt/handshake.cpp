// Connection handshake: the two request builders, the bookkeeping after each analysed reply, the
// key and challenge computations and the process-wide connection state they keep.
#include <sys/random.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devmgmt/devmgmt_internal.h"
#include "devmgmt/md5.h"
#include "devmgmt/reply_tables.h"
#include "common/models.h"
#include "protocol/state.h"

// Connection state; written by judgeShake, cleared by resetCacheWhenStartConnect.
int32_t pVer = 0;
int32_t pAlgo = 0;
uint32_t pImageBuffLength = 0;
// Each flag holds kPending, kDone or kFailed. The first step tolerates a pending item of the
// second step but not a failed one, while a connection needs kDone in each item its variant uses.
int32_t isGetProVer = 0, isGetSN = 0, isSetAlgo = 0, isSetShake = 0, isGetInfo = 0, isGetModel = 0, isGetBat = 0,
        isSetUTC = 0;

namespace kelvo::devmgmt {

// encryptionKeyStr holds the serial number from reply 6, which derive_key hashes. The other stores
// feed the connection object.
char encryptionKeyStr[kTextStoreSize], shakeCodeStr[kTextStoreSize], md5Str[kTextStoreSize],
    shakeSNStr[kTextStoreSize], authCodeStr[kTextStoreSize], devNameStr[kTextStoreSize], firmwareStr[kTextStoreSize],
    hwVerStr[kTextStoreSize], snStr[kTextStoreSize], manufacturerStr[kTextStoreSize], devProdTypeStr[kTextStoreSize],
    supportPaperSizeStr[kTextStoreSize], dpiStr[kTextStoreSize], batteryVoltageStr[kTextStoreSize],
    batteryPercentStr[kTextStoreSize], batteryStateStr[kTextStoreSize];

// Clearing the whole store first leaves no tail of a longer earlier text, so text must not point
// into the same store. The copy stops at 199 bytes, which keeps the last byte as terminator.
void store_text(char (&store)[kTextStoreSize], const char *text) {
  std::memset(store, 0, sizeof store);
  if (text != nullptr) std::strncpy(store, text, sizeof store - 1);
}

namespace {

constexpr uint8_t kFailedStep = 0x22;  // reply type of a failed handshake step
// isFirstStepDone and isConnect compare with the literal 1, so kDone must keep that value.
enum : int32_t { kPending = 0, kDone = 1, kFailed = 2 };

// These two variants shake hands without the serial request, key, challenge and battery items; the
// request builders, both state checks and the connection object must agree on that.
bool is_163_or_30() { return ODMPrinterType == variant::kEncrypted || ODMPrinterType == variant::k30; }
bool not_failed(int32_t flag) { return flag != kFailed; }

KVCmdHeader info_header(uint8_t subCmd, uint8_t encryptType, size_t length) {
  return {group::kInfo, subCmd, encryptType, 1, 1, static_cast<uint16_t>(length)};
}

// Packets built one after another into one pack; the empty pack when any of them fails.
class Packets {
 public:
  // After one failure the remaining packets are not even built, so their data pointers are never
  // read.
  void add(KVCmdHeader header, const uint8_t *data = nullptr) {
    if (!ok_) return;
    const KVSendPack pack = kvGetProtocolPack(header, data);
    add(pack);
  }
  // Takes over a pack built elsewhere.
  void add(KVSendPack pack) {
    // The first failure sticks: a later good pack cannot turn ok_ back to true.
    ok_ = ok_ && pack.data != nullptr;
    if (ok_) bytes_.insert(bytes_.end(), pack.data, pack.data + pack.length);
    // The pack is freed on success and failure alike, and only after its bytes were copied.
    freeSendPack(pack);
  }
  void fail() { ok_ = false; }
  KVSendPack finish() const { return ok_ ? kelvo::protocol::to_pack(bytes_) : kvGetEmptyProtocolPack(); }

 private:
  std::vector<uint8_t> bytes_;
  bool ok_ = true;
};

// The key: digest bytes 4 to 11 of the serial number followed by the configured key text, as
// lower-case hexadecimal. Empty without a usable configuration.
std::string derive_key() {
  // The serial must already be stored by reply 6, so this runs after the first step. Two
  // hexadecimal digits stand for one digest byte, hence bytes 4 to 11 are the 16 digits from
  // offset 8. Callers test for length 16 to catch the empty result.
  const kelvo::protocol::Secrets *s = kelvo::protocol::secrets();
  if (s == nullptr) return {};
  std::string text = encryptionKeyStr;
  text += s->authKeyText;
  const std::string key = md5_hex(text).substr(8, 16);
  // Volatile keeps the compiler from dropping writes to a string that is about to be destroyed.
  volatile char *p = text.data();  // the key text does not linger in freed memory
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  return key;
}

// The challenge record: tag 1, length 16, and eight bytes of the system's random source as
// lower-case hexadecimal. False when the random source fails.
bool make_challenge(uint8_t (&record)[19]) {
  uint8_t random[8];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues behind those it
  // already has; zero or an error gives up.
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  record[0] = 0x01;
  // The length is little-endian: 0x10, 0x00 is 16. With the tag that makes 3 bytes before the 16
  // digits, 19 in all.
  record[1] = 0x10;
  record[2] = 0x00;
  char hex[17];
  // Each call writes two digits and a terminator that the next call overwrites. The last
  // terminator lands in hex[16], which is why the buffer has 17 bytes though only 16 are copied.
  for (size_t i = 0; i < sizeof random; ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
  std::memcpy(record + 3, hex, 16);
  return true;
}

// File bytes per data packet: the buffer less the overhead, rounded down to a multiple of 256. A
// length of 543 gives 512 with overhead 31, but 256 with overhead 33, since 510 holds one whole
// block.
uint32_t download_packet_size(uint32_t buffLength) {
  const uint32_t overhead = ODMPrinterType == variant::kEncrypted ? 31 : 33;
  // Checked first because the unsigned subtraction below would wrap around.
  if (buffLength < overhead) return 512;
  const uint32_t size = (buffLength - overhead) / 256 * 256;
  // The size is a multiple of 256, so only 0 falls below 9; a length of 288 with overhead 33
  // leaves 255 and ends up here.
  return size < 9 ? 512 : size;
}

// True when no text is empty. The defaults count as filled, so callers name only the texts they
// require.
bool filled(const char *a, const char *b = "x", const char *c = "x", const char *d = "x") {
  return *a != '\0' && *b != '\0' && *c != '\0' && *d != '\0';
}

// The step outcomes written into the decode record.
uint32_t first_step_check(KVCmdDecodeInfo &r) {
  // The caller sets its flag before this check. 0 means more replies are due; 1 comes with cmd and
  // subCmd 0, which mark the end of the first step.
  if (isFirstStepDone() != 1) return 0;
  setJsonEmpty();
  r.cmd = 0;
  r.subCmd = 0;
  return 1;
}

// The failed step, 0 or 1, travels in subCmd, and the emptied text keeps the rejected reply from
// reaching the reader.
uint32_t fail_step(KVCmdDecodeInfo &r, uint8_t step) {
  setJsonEmpty();
  r.cmd = 0;
  r.subCmd = step;
  r.replyType = kFailedStep;
  return 2;
}

// Whichever reply completes the set triggers the connection object, so the replies of the second
// step may come in any order.
uint32_t connect_check(KVCmdDecodeInfo &r) {
  if (isConnect() != 1) return 0;
  setConnectSuccessData();
  // A connection object that does not fit the record fails the step rather than arrive cut.
  if (r.json[0] == '\0') return fail_step(r, 1);
  r.cmd = 0;
  r.subCmd = 1;
  return 1;
}

// An information item of step one (version aside) or step two: recorded, or passed through once
// connected.
uint32_t info_item(KVCmdDecodeInfo &r, bool complete, int32_t &flag, uint8_t step = 1) {
  // Sampled before the flag changes; otherwise the item that completes the connection would be
  // passed through and no connection object built.
  const bool connected = isConnect() == 1;
  if (complete) {
    if (connected) return 1;
    flag = kDone;
    return step == 0 ? first_step_check(r) : connect_check(r);
  }
  // A bad item after the connection is reported, but its flag stays done and the connection
  // stands.
  if (connected) return 2;
  flag = kFailed;
  return fail_step(r, step);
}

uint32_t judge(KVCmdDecodeInfo &r, const cJSON *json) {
  const bool answer = r.replyType == kAnswer && json != nullptr;
  auto text = [json](const char *key) { return member_text(json, key); };
  switch (r.subCmd) {
    case 1:
      // Only presence is tested here. The values are read as strings, so a member of another type
      // becomes 0.
      if (answer && cJSON_GetObjectItem(json, "pVer") && cJSON_GetObjectItem(json, "pAlgo") &&
          cJSON_GetObjectItem(json, "pBuffLength")) {
        pVer = std::atoi(text("pVer"));
        pAlgo = std::atoi(text("pAlgo"));
        pBuffLength = static_cast<uint32_t>(std::atoi(text("pBuffLength")));
        pDownFileBuffLength = download_packet_size(pBuffLength);
        isGetProVer = kDone;
        return first_step_check(r);
      }
      isGetProVer = kFailed;
      return fail_step(r, 0);
    case 6:
      // Stored before the reply is judged, so a reply without a serial empties the store and fails
      // the test below.
      store_text(encryptionKeyStr, text("sn"));
      return info_item(r, answer && filled(encryptionKeyStr), isGetSN, 0);
    case 2:
      if (r.replyType == kAnswer) {
        isSetAlgo = kDone;
        return connect_check(r);
      }
      isSetAlgo = kFailed;
      return fail_step(r, 1);
    case 23:
      store_text(shakeCodeStr, text("shakeCode"));
      store_text(md5Str, text("md5"));
      store_text(shakeSNStr, text("sn"));
      store_text(authCodeStr, text("authCode"));
      // The digest is required under kPrintJob only; for other types isCheckMD5Success returns 1
      // without looking at it.
      if (answer && filled(shakeCodeStr, shakeSNStr, authCodeStr) &&
          (ODMPrinterType != variant::kPrintJob || filled(md5Str)) && isCheckMD5Success(shakeCodeStr, md5Str) == 1) {
        isSetShake = kDone;
        return connect_check(r);
      }
      isSetShake = kFailed;
      return fail_step(r, 1);
    case 3: {
      store_text(devNameStr, text("DevName"));
      store_text(firmwareStr, text("Firmware"));
      store_text(hwVerStr, text("HWVer"));
      store_text(snStr, text("SN"));
      const char *maker = text("Manufacturer");
      store_text(manufacturerStr, manufacturer_or_default(maker));
      // The manufacturer is never required, and the two short variants may also leave the serial
      // empty: "x" stands in for it.
      return info_item(r, answer && filled(devNameStr, firmwareStr, hwVerStr, is_163_or_30() ? "x" : snStr),
                       isGetInfo);
    }
    case 4:
      store_text(devProdTypeStr, text("devProdType"));
      store_text(supportPaperSizeStr, text("supportPaperSize"));
      store_text(dpiStr, text("dpi"));
      // This buffer belongs to the protocol state, so clearing and cutting go by its own size
      // instead of through store_text.
      std::memset(widthMaxDotStr, 0, sizeof widthMaxDotStr);
      std::strncpy(widthMaxDotStr, text("widthMaxDot"), sizeof widthMaxDotStr - 1);
      return info_item(r, answer && filled(devProdTypeStr, supportPaperSizeStr, dpiStr, widthMaxDotStr), isGetModel);
    case 14:
      store_text(batteryVoltageStr, text("batteryVoltage"));
      store_text(batteryPercentStr, text("batteryPercent"));
      store_text(batteryStateStr, text("batteryState"));
      return info_item(r, answer && filled(batteryVoltageStr, batteryPercentStr, batteryStateStr), isGetBat);
    case 25: return info_item(r, r.replyType == kAnswer, isSetUTC);
    default: return 1;
  }
}

}  // namespace
}  // namespace kelvo::devmgmt

namespace kd = kelvo::devmgmt;
namespace variant = kelvo::variant;

extern "C" void resetCacheWhenStartConnect(void) {
  pVer = pAlgo = 0;
  pBuffLength = pDownFileBuffLength = pImageBuffLength = 0;
  isGetProVer = isGetSN = isSetAlgo = isSetShake = isGetInfo = isGetModel = isGetBat = isSetUTC = 0;
  for (char *store : {kd::encryptionKeyStr, kd::shakeCodeStr, kd::md5Str, kd::shakeSNStr, kd::authCodeStr,
                      kd::devNameStr, kd::firmwareStr, kd::hwVerStr, kd::snStr, kd::manufacturerStr,
                      kd::devProdTypeStr, kd::supportPaperSizeStr, kd::dpiStr, kd::batteryVoltageStr,
                      kd::batteryPercentStr, kd::batteryStateStr}) {
    // The loop variable is a plain pointer, so sizeof on it would give the pointer's size, not the
    // store's.
    std::memset(store, 0, kd::kTextStoreSize);
  }
  std::memset(widthMaxDotStr, 0, sizeof widthMaxDotStr);
  HAL_KVDecodeReset();
}

extern "C" KVSendPack getProtocolData(void) {
  // The reset comes first so that no flag or text of an earlier connection counts towards this
  // one. getShakeData must not reset, as it needs the serial gathered here.
  resetCacheWhenStartConnect();
  kd::Packets packets;
  packets.add(kd::info_header(1, getEncryptType(), 0));
  if (!kd::is_163_or_30()) packets.add(kd::info_header(6, 0, 0));
  return packets.finish();
}

extern "C" KVSendPack getShakeData(void) {
  kd::Packets packets;
  const uint8_t encrypt = getEncryptType();
  if (ODMPrinterType == variant::kEncrypted) {
    const uint8_t on = 0x01;
    packets.add(kd::info_header(3, encrypt, 0));
    packets.add(kd::info_header(4, encrypt, 0));
    // judgeShake passes the reply to this request through, and isConnect does not wait for it.
    packets.add(kd::info_header(30, encrypt, 1), &on);
  } else if (ODMPrinterType == variant::k30) {
    packets.add(kd::info_header(3, encrypt, 0));
    packets.add(kd::info_header(4, encrypt, 0));
    packets.add(setPrinterInfoUTCData(0));
  } else {
    const std::string key = kd::derive_key();
    uint8_t challenge[19];
    // A failure here turns the adds below into no-ops, so a challenge left unfilled is never read.
    if (key.size() != 16 || !kd::make_challenge(challenge)) packets.fail();
    packets.add(kd::info_header(2, 0, key.size()), reinterpret_cast<const uint8_t *>(key.data()));
    packets.add(kd::info_header(23, 0, sizeof challenge), challenge);
    packets.add(kd::info_header(3, encrypt, 0));
    packets.add(kd::info_header(4, encrypt, 0));
    packets.add(kd::info_header(14, encrypt, 0));
  }
  return packets.finish();
}

extern "C" uint32_t isFirstStepDone(void) {
  using kd::not_failed;
  // Step two items may still be pending because their requests go out later.
  if (kd::is_163_or_30()) {
    const bool clock = ODMPrinterType != variant::k30 || not_failed(isSetUTC);
    return isGetProVer == 1 && not_failed(isGetInfo) && not_failed(isGetModel) && clock ? 1 : 0;
  }
  return isGetProVer == 1 && isGetSN == 1 && not_failed(isSetAlgo) && not_failed(isSetShake) &&
                 not_failed(isGetInfo) && not_failed(isGetModel) && not_failed(isGetBat)
             ? 1
             : 0;
}

extern "C" uint32_t isConnect(void) {
  if (kd::is_163_or_30()) {
    const bool clock = ODMPrinterType != variant::k30 || isSetUTC == 1;
    return isGetProVer == 1 && isGetInfo == 1 && isGetModel == 1 && clock ? 1 : 0;
  }
  return isGetProVer == 1 && isGetSN == 1 && isSetAlgo == 1 && isSetShake == 1 && isGetInfo == 1 &&
                 isGetModel == 1 && isGetBat == 1
             ? 1
             : 0;
}

// The print result is dropped because failure leaves the record's text empty, which connect_check
// tests.
extern "C" void setConnectSuccessData(void) {
  kd::JsonOut out;
  if (!kd::is_163_or_30()) {
    out.add("shakeHandCode", kd::shakeCodeStr);
    out.add("shakeHandMD5", kd::md5Str);
    out.add("shakeHandSN", kd::shakeSNStr);
    out.add("shakeHandAuthCode", kd::authCodeStr);
    out.add("batteryVoltage", kd::batteryVoltageStr);
    out.add("batteryPercent", kd::batteryPercentStr);
    out.add("batteryState", kd::batteryStateStr);
  }
  out.add("devName", kd::devNameStr);
  out.add("firmware", kd::firmwareStr);
  out.add("hwVer", kd::hwVerStr);
  out.add("sn", kd::snStr);
  out.add("manufacturer", kd::manufacturerStr);
  out.add("devProdType", kd::devProdTypeStr);
  out.add("supportPaperSize", kd::supportPaperSizeStr);
  out.add("dpi", kd::dpiStr);
  out.add("widthMaxDot", widthMaxDotStr);
  (void)out.print_into(gstKVCmdDecodeInfo);
}

extern "C" uint32_t judgeShake(void) {
  KVCmdDecodeInfo &r = gstKVCmdDecodeInfo;
  if (r.cmd != kd::group::kInfo) return 1;
  switch (r.subCmd) {
    // The same subcommands have a case in judge; a new one must be added in both places or it
    // returns 1 unjudged.
    case 1: case 2: case 3: case 4: case 6: case 14: case 23: case 25: break;
    default: return 1;
  }
  cJSON *json = cJSON_Parse(r.json);
  // The texts judge reads point into the parsed object, so it is deleted only afterwards.
  const uint32_t status = kd::judge(r, json);
  cJSON_Delete(json);
  return status;
}

extern "C" char *getMD5(void) {
  const std::string key = kd::derive_key();
  if (key.size() != 16) return nullptr;
  // Sixteen digits and the terminator, in memory from malloc that passes to the caller.
  auto *text = static_cast<char *>(std::malloc(17));
  if (text == nullptr) return nullptr;
  std::memcpy(text, key.c_str(), 17);
  return text;
}

extern "C" uint32_t isCheckMD5Success(const char *shakeCode, const char *md5) {
  if (ODMPrinterType != variant::kPrintJob) return 1;
  if (shakeCode == nullptr || md5 == nullptr) return 0;
  const std::string key = kd::derive_key();
  if (key.size() != 16) return 0;
  const std::string expected = kd::md5_hex(std::string(shakeCode) + key);
  // Equal lengths keep the loop below inside both texts.
  if (std::strlen(md5) != expected.size()) return 0;
  // Constant time: the answer's first wrong digit must not show in the time taken.
  unsigned diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(md5[i] ^ expected[i]);
  return diff == 0 ? 1 : 0;
}
