// The byte link to a printer: a serial device (USB CDC-ACM, Bluetooth RFCOMM) or a TCP address.
// Commands see only this interface, so another kind of link needs nothing but a new opener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kelvo_device {

enum class LinkResult { Ok, Timeout, Closed, Failed };

class Link {
 public:
  virtual ~Link() = default;
  // Writes every byte before the deadline (milliseconds from now).
  virtual LinkResult write_all(std::span<const uint8_t> bytes, int timeout_ms) = 0;
  // Reads what is there, waiting at most timeout_ms for the first byte; count set to the bytes read.
  virtual LinkResult read_some(std::span<uint8_t> buffer, size_t &count, int timeout_ms) = 0;
};

// "host:port" opens TCP, anything else a serial device in raw mode at the baud rate. Null with a
// message in `error` when the link cannot be opened.
std::unique_ptr<Link> open_link(const std::string &address, unsigned baud, std::string &error);

// True for a baud rate the serial link can set.
bool is_supported_baud(unsigned baud);

}  // namespace kelvo_device
