// The kelvo device scheme and the portable printers' state over it.
#include "portable.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kelvo/kelvo.h"
#include "link.h"
#include "session.h"

namespace kelvo::app {
namespace {

// Shared by parse_uri, has_protocol_link and add_device_scheme, so the registered scheme and the
// prefix tests cannot drift apart.
constexpr const char *kScheme = "kelvo";
constexpr int kWriteTimeoutMs = 10000;
constexpr int kReplyTimeoutMs = 3000;
constexpr unsigned kDefaultBaud = 115200;

// Owns the open connection behind a PAPPL device. open_device allocates it and stores it as the
// device's data; close_device deletes it.
struct DeviceLink {
  std::unique_ptr<kelvo_device::Link> link;
};

// The cast is unchecked, so the device must have been opened through the kelvo scheme;
// has_protocol_link tells that from a printer's URI. The result is null when no link is open.
DeviceLink *device_link(pappl_device_t *device) { return static_cast<DeviceLink *>(papplDeviceGetData(device)); }

// "kelvo://127.0.0.1:9100" -> TCP address; "kelvo:///dev/rfcomm0?baud=9600" -> serial path and baud.
bool parse_uri(const char *uri, std::string &address, unsigned &baud) {
  const std::string prefix = std::string(kScheme) + "://";
  if (uri == nullptr || std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) return false;
  std::string rest = uri + prefix.size();
  baud = kDefaultBaud;
  if (const size_t q = rest.find('?'); q != std::string::npos) {
    const std::string query = rest.substr(q + 1);
    rest.resize(q);
    // "baud=" is the one query accepted, and it must come first.
    if (query.rfind("baud=", 0) != 0) return false;
    char *end = nullptr;
    const unsigned long value = std::strtoul(query.c_str() + 5, &end, 10);
    // The number must run to the end of the query: "9600&x=1" stops at the '&' and is refused. A
    // rate the link does not support fails here too, before anything is opened.
    if (*end != '\0' || !kelvo_device::is_supported_baud(static_cast<unsigned>(value))) return false;
    baud = static_cast<unsigned>(value);
  }
  if (rest.empty()) return false;
  // A path opens the serial device; anything else must be host:port (the link checks the form).
  if (rest[0] != '/' && rest.find(':') == std::string::npos) return false;
  // Written only on success, whereas baud may already have changed when parsing fails.
  address = rest;
  return true;
}

// Offers nothing to discovery, so a printer on this scheme has to be given by its URI.
bool list_devices(pappl_device_cb_t, void *, pappl_deverror_cb_t, void *) { return false; }

bool open_device(pappl_device_t *device, const char *uri, const char *) {
  std::string address, error;
  unsigned baud = kDefaultBaud;
  if (!parse_uri(uri, address, baud)) {
    papplDeviceError(device, "Bad kelvo device URI \"%s\".", uri != nullptr ? uri : "");
    return false;
  }
  auto link = kelvo_device::open_link(address, baud, error);
  if (!link) {
    papplDeviceError(device, "%s", error.c_str());
    return false;
  }
  // Ownership passes to a raw pointer held by PAPPL; without close_device the link would leak.
  papplDeviceSetData(device, new DeviceLink{std::move(link)});
  return true;
}

void close_device(pappl_device_t *device) {
  // Deleting null does nothing, so closing a device without a link is harmless. Clearing the
  // pointer makes later reads and writes return -1 instead of using freed memory.
  delete device_link(device);
  papplDeviceSetData(device, nullptr);
}

ssize_t read_device(pappl_device_t *device, void *buffer, size_t bytes) {
  DeviceLink *d = device_link(device);
  size_t count = 0;
  if (d == nullptr) return -1;
  const auto r = d->link->read_some(std::span(static_cast<uint8_t *>(buffer), bytes), count, kReplyTimeoutMs);
  // A timeout is reported as 0 bytes, not as an error, so the caller can tell a quiet printer from
  // a broken link.
  return r == kelvo_device::LinkResult::Ok ? static_cast<ssize_t>(count) : r == kelvo_device::LinkResult::Timeout ? 0 : -1;
}

ssize_t write_device(pappl_device_t *device, const void *buffer, size_t bytes) {
  DeviceLink *d = device_link(device);
  if (d == nullptr) return -1;
  const auto r = d->link->write_all(std::span(static_cast<const uint8_t *>(buffer), bytes), kWriteTimeoutMs);
  // Reports the full size or -1, never a partial count; after -1 the caller cannot tell how much
  // was sent.
  return r == kelvo_device::LinkResult::Ok ? static_cast<ssize_t>(bytes) : -1;
}

// Reports no reason without asking the printer; the real state comes from read_portable_state.
pappl_preason_t device_status(pappl_device_t *) { return PAPPL_PREASON_NONE; }

std::string member(const std::string &json, const char *key) {
  cJSON *root = cJSON_Parse(json.c_str());
  // A parse failure, a missing key and a value that is not a JSON string all end as an empty
  // result, so a bare number reads as missing.
  const char *v = root ? cJSON_GetStringValue(cJSON_GetObjectItem(root, key)) : nullptr;
  // Copied before cJSON_Delete, which frees the text v points to.
  std::string out = v ? v : "";
  cJSON_Delete(root);
  return out;
}

// Asks one question; the reply's JSON, or empty when the printer did not answer it.
bool ask(kelvo_device::Session &session, KVSendPack pack, uint8_t cmd, uint8_t sub, const char *what, std::string &json) {
  if (!session.send(pack, what)) return false;
  kelvo_device::Reply reply;
  // A reply counts only with status 1; on any failure json is left untouched.
  if (session.await(cmd, sub, reply) != kelvo_device::Wait::Got || reply.status != 1) return false;
  json = reply.json;
  return true;
}

// State bits of the printer's state reply.
constexpr uint32_t kLidOpen = 1u << 0, kNoPaper = 1u << 1, kJammed = 1u << 2;
// Over heated, no print head, high voltage, cutter, font memory and PSRAM errors.
constexpr uint32_t kFaults = (1u << 3) | (1u << 4) | (1u << 5) | (1u << 8) | (1u << 9) | (1u << 10);

}  // namespace

// A function-local static gives the whole program one mutex, created on first use. It is not
// recursive: calling read_portable_state while holding it would deadlock.
std::mutex &protocol_mutex() {
  static std::mutex mutex;
  return mutex;
}

void add_device_scheme() {
  // PAPPL adds its own schemes (file, socket, usb) only while it has none: a listing of file
  // devices, which finds nothing and opens nothing, makes it add them before this one.
  papplDeviceList(PAPPL_DEVTYPE_FILE, [](const char *, const char *, const char *, void *) { return true; }, nullptr,
                  nullptr, nullptr);
  // Called in main before the saved state is loaded. The final null means the scheme supplies no
  // 1284 device ID.
  papplDeviceAddScheme(kScheme, PAPPL_DEVTYPE_CUSTOM_LOCAL, list_devices, open_device, close_device, read_device,
                       write_device, device_status, nullptr);
}

bool has_protocol_link(pappl_printer_t *printer) {
  const char *uri = papplPrinterGetDeviceURI(printer);
  const std::string prefix = std::string(kScheme) + "://";
  return uri != nullptr && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// PAPPL_PREASON_OTHER is not in the mask, so the kFaults conditions are reported without blocking.
bool PortableState::blocks_printing() const {
  return (reasons & (PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_JAM |
                     PAPPL_PREASON_OFFLINE)) != 0;
}

// Makes one conversation over an already open device: handshake, state, then battery. A failure in
// the first two yields an offline state with a message; a missing battery reply does not.
PortableState read_portable_state(pappl_device_t *device, uint32_t variant) {
  PortableState state;
  DeviceLink *d = device != nullptr ? device_link(device) : nullptr;
  if (d == nullptr) {
    state.reasons = PAPPL_PREASON_OFFLINE;
    state.message = "The printer cannot be reached.";
    return state;
  }
  // Taken before setODMType and held to the return, so another holder of the mutex cannot change
  // the variant in the middle of the exchange.
  std::lock_guard lock(protocol_mutex());
  setODMType(variant);
  kelvo_device::Session session(*d->link, kReplyTimeoutMs, false);
  kelvo_device::Reply connection;
  std::string status_json, battery_json;
  // The short-circuit keeps the state question from being sent unless the handshake succeeded.
  if (session.handshake(connection) != kelvo_device::kExitOk ||
      !ask(session, getPrinterInfoStateData(), 1, 19, "the printer state", status_json)) {
    state.reasons = PAPPL_PREASON_OFFLINE;
    state.message = "The printer does not answer.";
    return state;
  }
  // printStatus is a bit mask written as decimal text: "3" sets bits 0 and 1, giving cover open
  // and media empty. A missing value converts to 0, which reads as no condition.
  const uint32_t bits = static_cast<uint32_t>(std::strtoul(member(status_json, "printStatus").c_str(), nullptr, 10));
  int reasons = PAPPL_PREASON_NONE;
  if (bits & kLidOpen) reasons |= PAPPL_PREASON_COVER_OPEN;
  if (bits & kNoPaper) reasons |= PAPPL_PREASON_MEDIA_EMPTY;
  if (bits & kJammed) reasons |= PAPPL_PREASON_MEDIA_JAM;
  if (bits & kFaults) reasons |= PAPPL_PREASON_OTHER;
  // The reasons are gathered in an int because OR-ing enum values gives an int in C++, which needs
  // this cast back.
  state.reasons = static_cast<pappl_preason_t>(reasons);
  char chinese[KV_PRINTER_STATUS_TEXT_SIZE] = "", english[KV_PRINTER_STATUS_TEXT_SIZE] = "";
  PrinterStatusFill(bits, chinese, english);
  state.message = english;
  if (ask(session, getPrinterInfoBatteryData(), 1, 14, "the battery", battery_json)) {
    const std::string percent = member(battery_json, "batteryPercent");
    // Adding 0.5 before truncation rounds to the nearest percent: "86.5" becomes 87. An empty
    // value leaves the battery level as it was.
    if (!percent.empty()) state.battery = static_cast<int>(std::strtod(percent.c_str(), nullptr) + 0.5);
  }
  // A negative level means unknown and adds nothing. Otherwise 87 appends "Battery 87%.", after a
  // space if there is already text.
  if (state.battery >= 0) state.message += (state.message.empty() ? "" : " ") + std::string("Battery ") +
                                           std::to_string(state.battery) + "%.";
  return state;
}

void set_portable_supplies(pappl_printer_t *printer, const PortableState &state) {
  pappl_supply_t supplies[2]{};
  supplies[0].color = PAPPL_SUPPLY_COLOR_NO_COLOR;
  std::snprintf(supplies[0].description, sizeof supplies[0].description, "Paper");
  supplies[0].is_consumed = true;
  // Offline is tested first, since the paper is then unknown (-1). Otherwise the printer tells
  // only whether paper is present, so the level is 0 or 100 and nothing between.
  supplies[0].level = (state.reasons & PAPPL_PREASON_OFFLINE) ? -1 : (state.reasons & PAPPL_PREASON_MEDIA_EMPTY) ? 0 : 100;
  supplies[0].type = PAPPL_SUPPLY_TYPE_OTHER;
  supplies[1].color = PAPPL_SUPPLY_COLOR_NO_COLOR;
  std::snprintf(supplies[1].description, sizeof supplies[1].description, "Battery");
  supplies[1].is_consumed = false;
  // Passed on unchanged, so an unknown battery stays negative here as well.
  supplies[1].level = state.battery;
  supplies[1].type = PAPPL_SUPPLY_TYPE_OTHER;
  papplPrinterSetSupplies(printer, 2, supplies);
}

}  // namespace kelvo::app
