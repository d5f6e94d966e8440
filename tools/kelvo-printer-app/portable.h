// The portable printers' own link: the "kelvo" device scheme over kelvo-device's serial/TCP links,
// and their state (lid, paper, battery) read over it and shown as IPP printer state and supplies.
#pragma once

#include <pappl/pappl.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace kelvo::app {

// The library's protocol state (ODM type, configuration, reply decoder) is process-wide: every
// conversation and configuration check holds this.
std::mutex &protocol_mutex();

// Registers "kelvo://HOST:PORT" (TCP) and "kelvo:///dev/rfcomm0[?baud=N]" (serial, RFCOMM).
void add_device_scheme();

// True when the printer's device is of the kelvo scheme.
bool has_protocol_link(pappl_printer_t *printer);

// What a portable printer reported.
struct PortableState {
  pappl_preason_t reasons = PAPPL_PREASON_NONE;  // cover-open, media-empty, media-jam, offline, other
  int battery = -1;                              // percent, -1 when unknown
  std::string message;                           // the printer's state in words
  // No paper, lid open, jammed or unreachable: frames sent now would be lost.
  bool blocks_printing() const;
};

// Runs the handshake on an open device of the kelvo scheme and reads state and battery.
PortableState read_portable_state(pappl_device_t *device, uint32_t variant);

// Reasons the printer's state reflects from a portable printer.
inline constexpr pappl_preason_t kPortableReasons = static_cast<pappl_preason_t>(
    PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_JAM | PAPPL_PREASON_OFFLINE);

// Paper and battery as the printer's supplies.
void set_portable_supplies(pappl_printer_t *printer, const PortableState &state);

}  // namespace kelvo::app
