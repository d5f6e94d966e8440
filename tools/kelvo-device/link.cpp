// Serial and TCP links over plain file descriptors, with poll() for every deadline.
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvo_device {
namespace {

// Pairs a plain rate with its termios constant, since the speed_t codes need not equal the number
// of bauds.
struct BaudRate {
  unsigned value;
  speed_t code;
};
constexpr BaudRate kBaudRates[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},
                                   {57600, B57600},   {115200, B115200}, {230400, B230400},
                                   {460800, B460800}, {921600, B921600}};

// One descriptor, read and written with deadlines; closed with the link.
class FdLink : public Link {
 public:
  // Takes ownership of fd, which must be open and non-blocking: the loops below count on EAGAIN
  // instead of a call that hangs.
  explicit FdLink(int fd) : fd_(fd) {}
  ~FdLink() override { ::close(fd_); }
  FdLink(const FdLink &) = delete;
  FdLink &operator=(const FdLink &) = delete;

  // Loops because a write may take just part of the bytes. timeout_ms bounds each wait for room,
  // so a transfer that keeps moving may take longer in all. A signal does not end it; the poll is
  // repeated.
  LinkResult write_all(std::span<const uint8_t> bytes, int timeout_ms) override {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return LinkResult::Failed;
      if (ready == 0) return LinkResult::Timeout;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return LinkResult::Closed;
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return errno == EPIPE || errno == EIO ? LinkResult::Closed : LinkResult::Failed;
      done += static_cast<size_t>(n);
    }
    return LinkResult::Ok;
  }

  // The buffer must not be empty, because a read of zero bytes is taken for the end of the stream.
  // Hang-up flags from poll are not examined: read first delivers what is still queued, then
  // reports the end by 0 or EIO.
  LinkResult read_some(std::span<uint8_t> buffer, size_t &count, int timeout_ms) override {
    count = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) return LinkResult::Timeout;  // a signal: let the caller look
      if (ready < 0) return LinkResult::Failed;
      if (ready == 0) return LinkResult::Timeout;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return errno == EIO ? LinkResult::Closed : LinkResult::Failed;  // EIO: pty hung up
      if (n == 0) return LinkResult::Closed;
      count = static_cast<size_t>(n);
      return LinkResult::Ok;
    }
  }

 private:
  int fd_;
};

std::unique_ptr<Link> open_serial(const std::string &path, unsigned baud, std::string &error) {
  speed_t code = 0;
  for (const BaudRate &b : kBaudRates)
    if (b.value == baud) code = b.code;
  // 0 can mark "not found" because B0, the hang-up code, is not in the table.
  if (code == 0) {
    error = "unsupported baud rate " + std::to_string(baud);
    return nullptr;
  }
  // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the device from becoming
  // the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Owns fd from here on, so the error returns below close it.
  auto link = std::make_unique<FdLink>(fd);
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    error = path + " is not a serial device: " + std::strerror(errno);
    return nullptr;
  }
  ::cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines and CREAD enables the receiver.
  tio.c_cflag |= CLOCAL | CREAD;
  // With VMIN 0 a read without data could return 0, which read_some would report as Closed.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, code);
  ::cfsetospeed(&tio, code);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    error = "cannot set " + path + " to raw mode: " + std::strerror(errno);
    return nullptr;
  }
  ::tcflush(fd, TCIOFLUSH);
  return link;
}

// host:port, the port all digits; [v6]:port accepted too.
bool split_address(const std::string &address, std::string &host, std::string &port) {
  // The last colon separates the port, so "[::1]:8000" splits into "[::1]" and "8000", and the
  // brackets are then stripped to give "::1".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char c : port)
    if (c < '0' || c > '9') return false;
  // The length test comes first and keeps std::stoul within range: "65536" fails on value,
  // "100000" on length.
  return port.size() <= 5 && std::stoul(port) <= 65535;
}

std::unique_ptr<Link> open_tcp(const std::string &address, std::string &error) {
  std::string host, port;
  if (!split_address(address, host, port)) {
    error = "not an address host:port: " + address;
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  // Stands as the message if no socket can be created for any address found; a failed connect
  // replaces it with its reason.
  error = "cannot connect to " + address;
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // The socket is still blocking here, so connect waits for its outcome; O_NONBLOCK is added
    // only afterwards.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      error.clear();
      return std::make_unique<FdLink>(fd);
    }
    error = "cannot connect to " + address + ": " + std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return nullptr;
}

}  // namespace

// Uses the same table as open_serial, so a rate accepted on the command line is not refused there
// later.
bool is_supported_baud(unsigned baud) {
  for (const BaudRate &b : kBaudRates)
    if (b.value == baud) return true;
  return false;
}

std::unique_ptr<Link> open_link(const std::string &address, unsigned baud, std::string &error) {
  // A leading slash wins over a colon, so "/dev/a:1" is a serial path while "printer:8000" is TCP.
  // The baud rate is not used for TCP.
  if (!address.empty() && address[0] != '/' && address.find(':') != std::string::npos) return open_tcp(address, error);
  return open_serial(address, baud, error);
}

}  // namespace kelvo_device
