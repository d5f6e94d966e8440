/*
 * Turns the words of a command line into a Runner, a closure that later talks to the printer
 * through a Context. prepare_command checks the arguments first and answers a null Runner with the
 * reason in error, so most usage mistakes show up before anything is sent. Tables describe the
 * plain commands and the get and set keys; the rest have their own branches. A closure builds a
 * packet with a library call, and ask sends it, waits for the reply with the matching command and
 * subcommand numbers, and turns the result into an exit code. Pages and downloads send many frames
 * and have their own senders.
 */
#include "commands.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>

#include "image_file.h"

namespace kelvo_device {
namespace {

// ---- Argument checks ----

bool parse_number(const std::string &text, uint64_t min, uint64_t max, uint64_t &value, std::string &error) {
  // strtoull reports overflow through errno and leaves it alone on success, so an old value would
  // make a good number look bad.
  errno = 0;
  char *end = nullptr;
  // A leading minus is turned away by hand because strtoull accepts it and wraps: "-1" would
  // become 18446744073709551615. In that case, and for an empty text, strtoull is not called and
  // end stays null.
  const unsigned long long v = text.empty() || text[0] == '-' ? 0 : std::strtoull(text.c_str(), &end, 10);
  // *end catches what strtoull did not consume: "12x" stops at the x, and "abc" stops at its first
  // character.
  if (text.empty() || text[0] == '-' || end == nullptr || *end != '\0' || errno != 0) {
    error = "not a number: \"" + text + "\"";
    return false;
  }
  // Both limits are allowed values. The output is written after this check, so a refused number
  // leaves value as it was.
  if (v < min || v > max) {
    error = "value " + text + " out of range " + std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  value = v;
  return true;
}

// "a,b,c" with one range a field.
bool parse_list(const std::string &text, const std::vector<std::pair<uint64_t, uint64_t>> &ranges,
                std::vector<uint64_t> &values, std::string &error) {
  // Empty fields are kept: "1,2," splits into "1", "2" and "", and parse_number refuses the last
  // one.
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The count must match before the loop below, which uses the same index for fields and ranges.
  if (fields.size() != ranges.size()) {
    error = "\"" + text + "\" needs " + std::to_string(ranges.size()) + " comma-separated values";
    return false;
  }
  values.clear();
  for (size_t i = 0; i < fields.size(); ++i) {
    uint64_t v = 0;
    if (!parse_number(fields[i], ranges[i].first, ranges[i].second, v, error)) return false;
    values.push_back(v);
  }
  return true;
}

// Ranges with both ends included. They match the width of the library's parameters, so the
// narrowing casts made after parsing lose nothing.
constexpr std::pair<uint64_t, uint64_t> kU8{0, 255};
constexpr std::pair<uint64_t, uint64_t> kU16{0, 65535};
constexpr std::pair<uint64_t, uint64_t> kU32{0, 0xFFFFFFFFu};

// A member of one of the library's JSON answers; "" when it is missing.
std::string member(const std::string &json, const char *key) {
  // A text that is not JSON, a missing key and a member that is not a string all end up as "". The
  // value points into the parsed tree, so it is copied before cJSON_Delete.
  cJSON *root = cJSON_Parse(json.c_str());
  const char *v = root ? cJSON_GetStringValue(cJSON_GetObjectItem(root, key)) : nullptr;
  std::string out = v ? v : "";
  cJSON_Delete(root);
  return out;
}

// ---- Talking to the printer ----

// Sends one command and prints its answer. 0, 1 when the printer reported a failure, 3 on the link.
int ask(Context &ctx, KVSendPack pack, uint8_t cmd, uint8_t subCmd, const char *what, Reply *out = nullptr,
        bool print = true) {
  // When the send fails, a pack without data counts as a usage error, since there was no packet to
  // send; any other failure is the link's.
  if (!ctx.session.send(pack, what)) return pack.data == nullptr ? kExitUsage : kExitLink;
  Reply reply;
  const Wait w = ctx.session.await(cmd, subCmd, reply);
  if (w != Wait::Got) return ctx.session.report_wait(w, what);
  // Filled before the status is looked at, so the caller has the reply even when the return code
  // is a failure.
  if (out != nullptr) *out = reply;
  if (reply.status == 3) {
    std::fprintf(stderr, "kelvo-device: the printer's reply to %s is not understood by this ODM type\n", what);
    return kExitPrinterFailure;
  }
  // Status 1 is the one success. The answer of a failed command is printed just for command 2, the
  // group run_download uses; for the others the message on standard error has to do.
  if (reply.status != 1) {
    if (cmd == 2 && print) print_answer(reply.json, ctx.options.text);
    std::fprintf(stderr, "kelvo-device: the printer reported a failure for %s\n", what);
    return kExitPrinterFailure;
  }
  if (print) print_answer(reply.json, ctx.options.text);
  return kExitOk;
}

// The printer state, with the texts of the print state bits beside the library's members.
int ask_status(Context &ctx) {
  // Asked without printing, so that the answer appears once, after the text has been added to it.
  Reply reply;
  const int rc = ask(ctx, getPrinterInfoStateData(), 1, 19, "the printer state", &reply, false);
  if (rc != kExitOk) return rc;
  cJSON *root = cJSON_Parse(reply.json.c_str());
  const char *status = root ? cJSON_GetStringValue(cJSON_GetObjectItem(root, "printStatus")) : nullptr;
  // When the answer is not JSON or has no printStatus string, nothing is added and the reply is
  // printed as it came.
  if (status != nullptr) {
    // The library fills both languages; the Chinese text is not used here.
    char chinese[KV_PRINTER_STATUS_TEXT_SIZE] = "", english[KV_PRINTER_STATUS_TEXT_SIZE] = "";
    PrinterStatusFill(static_cast<uint32_t>(std::strtoul(status, nullptr, 10)), chinese, english);
    cJSON_AddStringToObject(root, "printStatusText", english);  // beside the library's members
    // cJSON_Print allocates a new string, which goes back through cJSON_free. If it returns null,
    // the reply keeps its first form.
    char *text = cJSON_Print(root);
    if (text != nullptr) reply.json = text;
    cJSON_free(text);
  }
  // The status text belongs to this tree, so the tree has to live until PrinterStatusFill has had
  // its number.
  cJSON_Delete(root);
  print_answer(reply.json, ctx.options.text);
  return kExitOk;
}

// A progress bar on standard error, only when it is a terminal.
struct Progress {
  // With standard error sent to a file or pipe this is false, and update and done then write
  // nothing, which keeps carriage returns out of logs.
  bool shown = isatty(STDERR_FILENO) == 1;
  const char *label;
  explicit Progress(const char *l) : label(l) {}
  void update(double fraction) const {
    if (!shown) return;
    // Adding 0.5 rounds to the nearest cell. A fraction of 0.26 gives 10.4, so 10 marks and 30
    // blanks, shown as 26%. The fraction has to lie between 0 and 1, else the blanks would come
    // out wrong.
    const int width = 40, filled = static_cast<int>(fraction * width + 0.5);
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label, filled, "########################################",
                 width - filled, "", static_cast<int>(fraction * 100 + 0.5));
  }
  // Ends the bar's line, which update keeps rewriting with a carriage return. Call it before
  // printing an error, or the message lands on the bar.
  void done() const {
    if (shown) std::fputc('\n', stderr);
  }
};

// Dot rows are whole bytes: a width that is not a multiple of 8 gets white paper on the right,
// else the printer would lose the last columns.
void pad_to_whole_bytes(ArgbImage &image) {
  // Rounds up to the next multiple of 8: 203 dots become 210 / 8 * 8 = 208, so five white columns
  // are added, while 208 stays 208.
  const uint32_t width = (image.width + 7) / 8 * 8;
  if (width == image.width) return;
  // Four bytes a pixel, all 255, is opaque white in any channel order. The size_t keeps the
  // product from being worked out in 32 bits.
  std::vector<uint8_t> padded(size_t{width} * image.height * 4, 255);
  for (uint32_t y = 0; y < image.height; ++y)
    std::copy_n(image.pixels.begin() + size_t{y} * image.width * 4, size_t{image.width} * 4,
                padded.begin() + size_t{y} * width * 4);
  // Pixels and width change together, since the buffer must hold width * height * 4 bytes.
  image.pixels = std::move(padded);
  image.width = width;
}

// Sends the frames of a page, then asks the printer's state: its answer says every frame was read.
int send_page(Context &ctx, KVSendPack pack, const char *what) {
  // Checked before sending, so that a page the library could not build counts as a printer failure
  // and not as the usage error ask would report.
  if (pack.data == nullptr) {
    std::fprintf(stderr, "kelvo-device: %s: the library built no image frames\n", what);
    return kExitPrinterFailure;
  }
  Progress bar("sending");
  const bool ok = ctx.session.send(pack, what, [&](size_t done, size_t all) { bar.update(double(done) / all); });
  // The bar's line is closed before the result is looked at, so both outcomes leave the cursor on
  // a fresh line.
  bar.done();
  if (!ok) return kExitLink;
  return ask_status(ctx);
}


// Sends one file in three stages: load the bytes, announce name, type and size, then send packets
// one at a time, each after the reply to the one before. The caller has already checked that type
// is 1 to 4 and that name has at most 256 bytes.
int run_download(Context &ctx, const std::string &path, unsigned type, std::string name) {
  std::vector<uint8_t> data;
  // Type 4 is an image and goes out as decoded pixels; the other types go out as the file's own
  // bytes.
  if (type == 4) {
    ArgbImage image;
    std::string error;
    if (!load_image(path, image, error)) {
      std::fprintf(stderr, "kelvo-device: %s\n", error.c_str());
      return kExitUsage;
    }
    // The width must match exactly: unlike in the print command, a narrower image is not padded
    // here.
    if (image.width != getMaxWidthDot_l()) {
      std::fprintf(stderr, "kelvo-device: an image download must be %u dots wide (the printer's width), not %u\n",
                   getMaxWidthDot_l(), image.width);
      return kExitUsage;
    }
    data = std::move(image.pixels);
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kelvo-device: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
      return kExitUsage;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The start command takes the size as 32 bits, so anything above 4294967295 bytes is refused
  // before the cast below.
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) {
    std::fprintf(stderr, "kelvo-device: %s: %s\n", path.c_str(), data.empty() ? "the file is empty" : "too large");
    return kExitUsage;
  }
  // The library keeps the place in the download between calls, as getDownFileNextPackData takes no
  // arguments. The bytes in data stay alive until this function returns, which covers the whole
  // loop.
  Reply reply;
  int rc = ask(ctx, getStartDownFileData(static_cast<uint16_t>(type), name.c_str(), data.data(),
                                         static_cast<uint32_t>(data.size()), 0),
               2, 1, "the download start", &reply);
  if (rc != kExitOk) return rc;
  Progress bar("download");
  for (;;) {
    // The next call hands out the end packet itself once every byte went; the printer's reply
    // says which of the two it was.
    KVSendPack pack = getDownFileNextPackData();
    if (!ctx.session.send(pack, "a download packet")) {
      bar.done();
      return kExitLink;
    }
    Reply part;
    // Either reply may come: subcommand 3 answers a part and the loop goes on, 2 answers the end
    // packet and finishes the download.
    const Wait w = ctx.session.await_any(2, {3, 2}, part);
    if (w != Wait::Got) {
      bar.done();
      std::fprintf(stderr, "kelvo-device: the download is incomplete\n");
      return ctx.session.report_wait(w, "a download packet");
    }
    // Printed before the check, so the answer that carries a refusal is seen too.
    print_answer(part.json, ctx.options.text);
    // State 6 is the printer's refusal of the part, even when it arrives as an answer.
    if (part.status != 1 || member(part.json, "downFileState") == "6") {
      bar.done();
      std::fprintf(stderr, "kelvo-device: the printer refused the download; it is incomplete\n");
      return kExitPrinterFailure;
    }
    if (part.subCmd == 2) {
      bar.update(1.0);
      bar.done();
      return kExitOk;
    }
    // The member is used as a fraction from 0 to 1. A missing one becomes "", which atof reads as
    // 0.
    bar.update(std::atof(member(part.json, "downFileProgress").c_str()));
  }
}

// ---- get / set keys ----

using Values = std::vector<uint64_t>;

// One row of the key table. An empty get means the key cannot be read, and a set_cmd of 0 means it
// cannot be set. The set function is not the test for that, because wifi-mac has a set command but
// no builder.
struct Key {
  const char *name;
  // Getter: its command, the ranges of its argument list (empty: none) and its builder.
  uint8_t get_cmd, get_sub;
  std::vector<std::pair<uint64_t, uint64_t>> get_ranges;
  // Called with exactly one value for each entry of get_ranges, already within range, which is why
  // the builders index v without checks.
  std::function<KVSendPack(const Values &)> get;
  // Setter: its command, the ranges of its value list and its builder.
  uint8_t set_cmd, set_sub;
  std::vector<std::pair<uint64_t, uint64_t>> set_ranges;
  // Has the same promise for set_ranges. It is empty for wifi-mac, so prepare_set has to handle
  // that key before it reaches this call.
  std::function<KVSendPack(const Values &)> set;
};

// Plain narrowing: the range in the key's row must fit the type, or high bits are dropped without
// a word (256 would become 0).
uint8_t u8(uint64_t v) { return static_cast<uint8_t>(v); }
uint16_t u16(uint64_t v) { return static_cast<uint16_t>(v); }

// Built on the first call and kept until the program ends, so the Key pointers held by Runners
// stay valid.
const std::vector<Key> &keys() {
  // Each row reads: name, get command, subcommand, ranges, builder, then the same four for set. To
  // add a key, give its ranges as many entries as its builder reads. Mileage allows just the value
  // 0 because its set command clears the counter.
  static const std::vector<Key> table = {
      {"darkness", 5, 3, {}, [](const Values &) { return getPrinterPrintDarknessData(); }, 5, 4, {{0, 15}, {0, 15}},
       [](const Values &v) {
         // The library takes this pair as text, so the checked numbers are joined again. This also
         // drops leading zeros: "08,3" is sent as "8,3".
         const std::string text = std::to_string(v[0]) + "," + std::to_string(v[1]);
         return setPrinterPrintDarknessData(text.c_str());
       }},
      {"speed", 5, 6, {}, [](const Values &) { return getPrinterPrintSpeedData(); }, 5, 7, {kU8},
       [](const Values &v) { return setPrinterPrintSpeedData(u8(v[0])); }},
      {"shutdown-time", 1, 12, {}, [](const Values &) { return getPrinterInfoShutdownTimeData(); }, 1, 13, {kU16},
       [](const Values &v) { return setPrinterInfoShutdownTimeData(u16(v[0])); }},
      {"paper-type", 5, 16, {}, [](const Values &) { return getPrinterPrintPaperTypeData(); }, 5, 17, {{0, 2}},
       [](const Values &v) { return setPrinterPrintPaperTypeData(u8(v[0])); }},
      {"silent", 0, 0, {}, nullptr, 5, 35, {{0, 1}},
       [](const Values &v) { return setPrinterPrintSilentModelData(u8(v[0])); }},
      {"manual-cutting-alert", 5, 36, {}, [](const Values &) { return getPrinterPrintManualCuttingAlertData(); }, 5,
       37, {kU8}, [](const Values &v) { return setPrinterPrintManualCuttingAlertData(u8(v[0])); }},
      {"button-enable", 1, 81, {kU8}, [](const Values &v) { return getPrinterInfoButtonEnableData(u8(v[0])); }, 1, 80,
       {kU8, kU8, kU8},
       [](const Values &v) { return setPrinterInfoButtonEnableData(u8(v[0]), u8(v[1]), u8(v[2])); }},
      {"button", 1, 83, {kU8, kU8, kU8},
       [](const Values &v) { return getPrinterInfoButtonData(u8(v[0]), u8(v[1]), u8(v[2])); }, 1, 82,
       {kU8, kU8, kU8, kU16},
       [](const Values &v) { return setPrinterInfoButtonData(u8(v[0]), u8(v[1]), u8(v[2]), u16(v[3])); }},
      {"fallback", 5, 28, {}, [](const Values &) { return getPrinterPrintFallbackData(); }, 5, 27, {kU16},
       [](const Values &v) { return setPrinterPrintFallbackData(u16(v[0])); }},
      {"mileage", 5, 23, {}, [](const Values &) { return getPrinterPrintMileageData(); }, 5, 24, {{0, 0}},
       [](const Values &) { return setPrinterPrintClearMileageData(); }},
      {"qr-code", 0, 0, {}, nullptr, 5, 10, {kU8}, [](const Values &v) { return setPrinterPrintQRcodeData(u8(v[0])); }},
      {"feed", 0, 0, {}, nullptr, 5, 8, {{1, 2}, kU16},
       [](const Values &v) {
         const std::string text = std::to_string(v[0]) + "," + std::to_string(v[1]);
         return setPrinterPrintFeedData(text.c_str());
       }},
      {"print-action", 0, 0, {}, nullptr, 5, 26, {{1, 3}},
       [](const Values &v) { return setPrinterPrintActionData(u8(v[0])); }},
      {"temperature", 1, 16, {}, [](const Values &) { return getPrinterInfoTEMPData(); }, 0, 0, {}, nullptr},
      {"name", 1, 8, {}, [](const Values &) { return getPrinterInfoNameData(); }, 0, 0, {}, nullptr},
      {"max-px", 1, 5, {}, [](const Values &) { return getPrinterInfoMaxPxData(); }, 0, 0, {}, nullptr},
      {"ota-path", 1, 35, {}, [](const Values &) { return getPrinterInfoOTAPathData(); }, 0, 0, {}, nullptr},
      {"color-support", 5, 1, {}, [](const Values &) { return getPrinterPrintColorSupportData(); }, 0, 0, {},
       nullptr},
      {"print-head", 5, 15, {}, [](const Values &) { return getPrinterPrintTPHModelData(); }, 0, 0, {}, nullptr},
      {"lack-paper", 5, 20, {}, [](const Values &) { return getPrinterPrintLackPaperData(); }, 0, 0, {}, nullptr},
      {"bad-spots", 5, 21, {}, [](const Values &) { return getPrinterPrintBadSpotDetectionData(); }, 0, 0, {},
       nullptr},
      {"ad-value", 5, 30, {}, [](const Values &) { return getPrinterPrintADData(); }, 0, 0, {}, nullptr},
      {"busy", 5, 32, {}, [](const Values &) { return getPrinterPrinterBusyStateData(); }, 0, 0, {}, nullptr},
      {"wifi-config", 3, 6, {}, [](const Values &) { return getPrinterWiFiConfigData(); }, 0, 0, {}, nullptr},
      {"wifi-version", 3, 5, {}, [](const Values &) { return getPrinterWiFiFWVersionData(); }, 0, 0, {}, nullptr},
      {"wifi-mac", 0, 0, {}, nullptr, 3, 4, {}, nullptr},  // six fields: see prepare_set
      {"bt-pin", 4, 5, {}, [](const Values &) { return getPrinterBlePinCodeData(); }, 0, 0, {}, nullptr},
      {"bt-baud", 4, 7, {}, [](const Values &) { return getPrinterBleUartRateData(); }, 0, 0, {}, nullptr},
      {"offline-print", 8, 2, {}, [](const Values &) { return QD_getPrinterCustomOfflinePrintEnableData(); }, 8, 1,
       {{0, 1}}, [](const Values &v) { return QD_setPrinterCustomOfflinePrintEnableData(u8(v[0])); }},
      {"custom-print", 8, 4, {kU8, kU8},
       [](const Values &v) { return QD_getPrinterCustomCustomPrintEnableData(u8(v[0]), u8(v[1])); }, 8, 3,
       {kU8, kU8, {0, 1}},
       [](const Values &v) { return QD_setPrinterCustomCustomPrintEnableData(u8(v[0]), u8(v[1]), u8(v[2])); }},
      {"time-format", 8, 6, {kU8, kU8},
       [](const Values &v) { return QD_getPrinterCustomTimeFormatPrintData(u8(v[0]), u8(v[1])); }, 8, 5,
       {kU8, kU8, kU8, kU8},
       [](const Values &v) {
         return QD_setPrinterCustomTimeFormatPrintData(u8(v[0]), u8(v[1]), u8(v[2]), u8(v[3]));
       }},
      {"time-offset", 8, 8, {kU8, kU8},
       [](const Values &v) { return QD_getPrinterCustomTimePrintOffsetData(u8(v[0]), u8(v[1])); }, 8, 7,
       {kU8, kU8, {0, 1}, kU32},
       [](const Values &v) {
         return QD_setPrinterCustomTimePrintOffsetData(u8(v[0]), u8(v[1]), u8(v[2]), static_cast<uint32_t>(v[3]));
       }},
  };
  return table;
}

// Exact match, null for an unknown name. A key found here may still lack a getter or a setter,
// which the callers check.
const Key *find_key(const std::string &name) {
  for (const Key &k : keys())
    if (name == k.name) return &k;
  return nullptr;
}

// Returns a null Runner with error set when the key or its value list is wrong; otherwise the
// Runner sends the query.
Runner prepare_get(const std::vector<std::string> &args, std::string &error) {
  const Key *key = args.empty() ? nullptr : find_key(args[0]);
  if (key == nullptr || !key->get) {
    error = args.empty() ? "get needs a KEY" : "unknown key for get: \"" + args[0] + "\"";
    return nullptr;
  }
  Values values;
  // A key without ranges refuses a value instead of ignoring it, so "get speed 3" does not pass
  // for a set.
  if (key->get_ranges.empty() && args.size() != 1) {
    error = std::string("get ") + key->name + " takes no value";
    return nullptr;
  }
  if (!key->get_ranges.empty() && (args.size() != 2 || !parse_list(args[1], key->get_ranges, values, error))) {
    // error is still empty when the list was missing or there were too many words, as parse_list
    // was not called. If parse_list did fail, its more exact message is kept.
    if (error.empty()) error = std::string("get ") + key->name + " needs " + std::to_string(key->get_ranges.size()) +
                               " comma-separated values";
    return nullptr;
  }
  return [key, values](Context &ctx) {
    return ask(ctx, key->get(values), key->get_cmd, key->get_sub, key->name);
  };
}

Runner prepare_set(const std::vector<std::string> &args, std::string &error) {
  const Key *key = args.empty() ? nullptr : find_key(args[0]);
  // Tests the command number, not the builder, so that wifi-mac passes.
  if (key == nullptr || key->set_cmd == 0) {
    error = args.empty() ? "set needs a KEY and a VALUE" : "unknown key for set: \"" + args[0] + "\"";
    return nullptr;
  }
  if (args.size() != 2) {
    error = std::string("set ") + key->name + " needs one VALUE";
    return nullptr;
  }
  // Has to come before the general path, which would call this key's empty set function.
  if (std::string(key->name) == "wifi-mac") {
    // Six decimal fields, as the printer reads them.
    std::string commas = args[1];
    // Colons become commas in a copy so that parse_list can check the six fields. They are
    // decimal: "10:20:30:40:50:60" passes, "aa:bb:cc:dd:ee:ff" does not.
    for (char &c : commas)
      if (c == ':') c = ',';
    Values v;
    if (!parse_list(commas, {kU8, kU8, kU8, kU8, kU8, kU8}, v, error)) return nullptr;
    // The text goes to the library as the user typed it; the parsed numbers served as a check.
    const std::string mac = args[1];
    return [mac](Context &ctx) { return ask(ctx, setPrinterWiFiMacData(mac.c_str()), 3, 4, "wifi-mac"); };
  }
  Values values;
  // A copy, because darkness may gain a second field: "8" becomes "8,0", which then satisfies the
  // two ranges of 0 to 15, while "8,3" is left alone.
  std::string value = args[1];
  // A darkness of one number sets the coarse level alone.
  if (std::string(key->name) == "darkness" && value.find(',') == std::string::npos) value += ",0";
  if (!parse_list(value, key->set_ranges, values, error)) return nullptr;
  return [key, values](Context &ctx) {
    return ask(ctx, key->set(values), key->set_cmd, key->set_sub, key->name);
  };
}

// ---- Commands ----

struct Simple {
  const char *group;  // first word
  const char *word;   // second word, or nullptr
  // A plain function pointer is enough here, since these commands take no values.
  KVSendPack (*build)();
  uint8_t cmd, sub;
};

// Rows with a second word match on both words. "wifi config" and "bt name" take arguments and so
// are handled in prepare_command, which they reach because no row here matches them.
const Simple kSimple[] = {
    {"battery", nullptr, getPrinterInfoBatteryData, 1, 14},
    {"nfc", nullptr, getPrinterNFCInfoData, 7, 2},
    {"selftest", nullptr, setPrinterPrintSelfTestData, 5, 9},
    {"learn-label", nullptr, setPrinterPrintLabelLearnData, 5, 18},
    {"learn-lack-paper", nullptr, setPrinterPrintLackPaperLearnData, 5, 19},
    {"reset", nullptr, setPrinterInfoResetData, 1, 20},
    {"sleep", nullptr, setPrinterInfoSleepData, 1, 21},
    {"power-off", nullptr, setPrinterInfoShutdownData, 1, 22},
    {"factory-reset", nullptr, setPrinterInfoRestoreFactorySettingsData, 1, 24},
    {"wifi", "list", getPrinterWiFiListData, 3, 1},
    {"wifi", "info", getPrinterWiFiInfoData, 3, 7},
    {"wifi", "state", getPrinterWiFiStateData, 3, 3},
    {"bt", "mac", getPrinterBleMacData, 4, 3},
    {"bt", "version", getPrinterBleVersionData, 4, 9},
    {"bt", "state", getPrinterBleStateData, 4, 13},
};

// There is no command number because info sends every one of these with command 1.
struct InfoQuery {
  KVSendPack (*build)();
  uint8_t sub;
  const char *what;
};
// The order is the order of printing, and a failure ends the list at that point.
const InfoQuery kInfo[] = {
    {getPrinterInfoSystemData, 3, "the system information"}, {getPrinterInfoProductData, 4, "the product data"},
    {getPrinterInfoSNData, 6, "the serial number"},          {getPrinterInfoNameData, 8, "the name"},
    {getPrinterInfoHardwareData, 10, "the hardware"},        {getPrinterInfoSoftwareData, 11, "the firmware"},
    {getPrinterInfoMaxPxData, 5, "the model data"},
};

// n is how many arguments are allowed, so args[n] is the first one too many. Callers that use it
// inside a condition fall through on failure to the end of prepare_command, where the message set
// here is kept.
bool no_more(const std::vector<std::string> &args, size_t n, const std::string &what, std::string &error) {
  if (args.size() <= n) return true;
  error = what + ": unexpected argument \"" + args[n] + "\"";
  return false;
}

}  // namespace

// Lists every key in table order, including those that can be just read or just set.
std::string key_list() {
  std::string out;
  for (const Key &k : keys()) {
    out += out.empty() ? "" : ", ";
    out += k.name;
  }
  return out;
}

// error should be empty on entry: several branches, and the last lines, add their own message only
// if none has been set. Closures copy the words they need, since the vector may be gone when they
// run.
Runner prepare_command(const std::vector<std::string> &words, const Options &options, std::string &error) {
  if (words.empty()) {
    error = "no command";
    return nullptr;
  }
  const std::string &c = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  for (const Simple &s : kSimple) {
    if (c != s.group) continue;
    // A row whose second word does not match is passed over without an error. "wifi" alone matches
    // no row and ends as an unknown command.
    if (s.word != nullptr && (args.empty() || args[0] != s.word)) continue;
    const size_t used = s.word != nullptr ? 1 : 0;
    if (!no_more(args, used, c, error)) return nullptr;
    // Refused while preparing, so nothing reaches the printer without --yes.
    if (c == "factory-reset" && !options.yes) {
      error = "factory-reset erases the printer's settings: add --yes to do it";
      return nullptr;
    }
    return [s](Context &ctx) {
      return ask(ctx, s.build(), s.cmd, s.sub, s.word != nullptr ? s.word : s.group);
    };
  }
  if (c == "connect" && no_more(args, 0, c, error))
    return [](Context &ctx) { return print_answer(ctx.connection.json, ctx.options.text), kExitOk; };
  if (c == "info" && no_more(args, 0, c, error))
    return [](Context &ctx) {
      for (const InfoQuery &q : kInfo) {
        const int rc = ask(ctx, q.build(), 1, q.sub, q.what);
        // Stops at the first query that fails and returns its code; the answers before it are
        // already printed.
        if (rc != kExitOk) return rc;
      }
      return kExitOk;
    };
  if (c == "status" && no_more(args, 0, c, error)) return [](Context &ctx) { return ask_status(ctx); };
  if (c == "get") return prepare_get(args, error);
  if (c == "set") return prepare_set(args, error);
  if (c == "wifi" && !args.empty() && args[0] == "config") {
    if (args.size() != 3) {
      error = "wifi config needs SSID and PASSWORD";
      return nullptr;
    }
    const std::string ssid = args[1], password = args[2];
    return [ssid, password](Context &ctx) {
      return ask(ctx, setPrinterWiFiConfigData(ssid.c_str(), password.c_str()), 3, 2, "the Wi-Fi configuration");
    };
  }
  if (c == "bt" && !args.empty() && args[0] == "name") {
    if (args.size() == 1) return [](Context &ctx) { return ask(ctx, getPrinterBleNameData(), 4, 1, "the name"); };
    // The limit counts bytes, not characters: a name in UTF-8 with accented letters reaches it
    // sooner. With no NAME, the branch above reads the name instead.
    if (args.size() > 2 || args[1].size() > 32) {
      error = args.size() > 2 ? "bt name takes one NAME" : "a Bluetooth name has at most 32 bytes";
      return nullptr;
    }
    const std::string name = args[1];
    return [name](Context &ctx) { return ask(ctx, setPrinterBleNameData(name.c_str()), 4, 2, "the name"); };
  }
  if (c == "clock") {
    // 0 stands for no argument and is what the library gets then. Typing 0 is refused, as the
    // range starts at 1.
    uint64_t seconds = 0;
    if (args.size() > 1 || (args.size() == 1 && !parse_number(args[0], 1, 0xFFFFFFFFu, seconds, error))) {
      if (error.empty()) error = "clock takes at most SECONDS";
      return nullptr;
    }
    return [seconds](Context &ctx) {
      return ask(ctx, setPrinterInfoUTCData(static_cast<uint32_t>(seconds)), 1, 25, "the clock");
    };
  }
  if (c == "print") {
    if (args.size() != 1) {
      error = "print needs one IMAGE";
      return nullptr;
    }
    if (options.algorithm > 11 || (options.rotation != 0 && options.rotation != 180)) {
      error = options.algorithm > 11 ? "--algorithm is 0 to 11" : "--rotate is 0 or 180";
      return nullptr;
    }
    // The image is loaded now, so a bad file is found before the Runner starts. The shared pointer
    // lets copies of the Runner share the pixels.
    auto image = std::make_shared<ArgbImage>();
    if (!load_image(args[0], *image, error)) return nullptr;
    pad_to_whole_bytes(*image);
    return [image](Context &ctx) {
      const uint32_t max = getMaxWidthDot_l();
      // Compares the padded width: an image of 801 dots counts as 808. A maximum of 0 skips the
      // check.
      if (max != 0 && image->width > max) {
        std::fprintf(stderr, "kelvo-device: the image is %u dots wide; the printer prints at most %u\n", image->width,
                     max);
        return kExitUsage;
      }
      const Options &o = ctx.options;
      return send_page(ctx,
                       getPrintImageData(image->pixels.data(), image->width, image->height, image->width,
                                         image->height, o.algorithm, o.invert ? 1 : 0,
                                         static_cast<uint16_t>(o.rotation), 1, 0, 1, 1),
                       "the image");
    };
  }
  if (c == "print-info" && no_more(args, 0, c, error))
    return [](Context &ctx) {
      // Fetched without printing, as the address goes onto the page. Firmware and serial number
      // come from the connection's answer and need no further query; a missing member is printed
      // as an empty text.
      Reply mac;
      const int rc = ask(ctx, getPrinterBleMacData(), 4, 3, "the Bluetooth address", &mac, false);
      if (rc != kExitOk) return rc;
      const std::string address = member(mac.json, "btMac");
      char now[32];
      const std::time_t t = std::time(nullptr);
      std::tm local{};
      localtime_r(&t, &local);
      std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &local);
      const std::string firmware = member(ctx.connection.json, "firmware"), sn = member(ctx.connection.json, "sn");
      return send_page(ctx,
                       getPrintPrinterInfoData(address.c_str(), firmware.c_str(), now, sn.c_str(),
                                               "kelvo-device " KELVO_VERSION),
                       "the information page");
    };
  if (c == "print-density") {
    char *end = nullptr;
    const double ratio = args.size() == 1 ? std::strtod(args[0].c_str(), &end) : 0.0;
    // Written as a negated range so that "nan", which strtod accepts, is refused too: both
    // comparisons are false for it. An empty argument reads as 0 and fails here as well.
    if (args.size() != 1 || end == nullptr || *end != '\0' || !(ratio > 0.0 && ratio <= 1.0)) {
      error = "print-density needs a RATIO above 0 and at most 1";
      return nullptr;
    }
    if (options.height == 0 || options.height > 65535) {
      error = "--height is 1 to 65535";
      return nullptr;
    }
    return [ratio](Context &ctx) {
      return send_page(ctx, getPrintRateLineImageData(getMaxWidthDot_l(), ctx.options.height, 1, 0, 1, 1, ratio),
                       "the density pattern");
    };
  }
  if (c == "download") {
    if (args.size() != 1 || options.file_type < 1 || options.file_type > 4) {
      error = args.size() != 1 ? "download needs one FILE" : "download needs --type 1 to 4";
      return nullptr;
    }
    // An early check, so that a missing file is reported before the Runner starts. The file is
    // read later, and run_download reports an open that fails then.
    if (::access(args[0].c_str(), R_OK) != 0) {
      error = "cannot read " + args[0] + ": " + std::strerror(errno);
      return nullptr;
    }
    std::string name = options.name;
    // Without --name the part after the last slash is used: "fonts/a.bin" gives "a.bin", and a
    // path without a slash is taken whole.
    if (name.empty()) name = args[0].substr(args[0].rfind('/') == std::string::npos ? 0 : args[0].rfind('/') + 1);
    if (name.size() > 256) {
      error = "a file name has at most 256 bytes";
      return nullptr;
    }
    const std::string path = args[0];
    const unsigned type = options.file_type;
    return [path, type, name](Context &ctx) { return run_download(ctx, path, type, name); };
  }
  if (c == "monitor" && no_more(args, 0, c, error))
    return [](Context &ctx) {
      unsigned seen = 0;
      for (;;) {
        Reply report;
        const Wait w = ctx.session.next_report(report, -1);
        // An interrupt is the normal way to end monitoring, so it counts as success.
        if (w == Wait::Interrupted) return kExitOk;
        if (w != Wait::Got) return ctx.session.report_wait(w, "printer reports");
        print_answer(report.json, ctx.options.text);
        // With a count of 3 the loop ends after the third report is printed; 0 sets no limit.
        if (ctx.options.count != 0 && ++seen >= ctx.options.count) return kExitOk;
      }
    };
  // Branches that failed in no_more come down here with their message already set, so "status x"
  // reports the extra argument and not an unknown command.
  if (error.empty()) error = "unknown command \"" + c + "\"";
  return nullptr;
}

}  // namespace kelvo_device
