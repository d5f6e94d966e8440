// One conversation with a printer over a link: frames out, reply bytes through the library's reply
// entry, the handshake, and the exit statuses of the tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/kelvo.h"
#include "link.h"

namespace kelvo_device {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitPrinterFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitLink = 3;

// A reply as the library reported it.
struct Reply {
  uint32_t status = 0;
  uint8_t replyType = 0, cmd = 0, subCmd = 0;
  std::string json;
};

// What waiting for a reply ended with.
enum class Wait { Got, Timeout, Closed, Failed, Interrupted };

class Session {
 public:
  Session(Link &link, int timeout_ms, bool verbose) : link_(link), timeout_ms_(timeout_ms), verbose_(verbose) {}

  // Writes a pack (released here). False with a message on stderr when the link failed or the
  // pack is empty (the library built nothing). progress: called with bytes written so far.
  bool send(KVSendPack pack, const char *what, const std::function<void(size_t, size_t)> &progress = {});
  // Waits for the reply to cmd/subCmd; printer reports met on the way go to on_report when set.
  Wait await(uint8_t cmd, uint8_t subCmd, Reply &reply);
  // Waits for the reply to cmd and either of two sub-commands.
  Wait await_any(uint8_t cmd, std::pair<uint8_t, uint8_t> subCmds, Reply &reply);
  // Waits for the next printer report (reply type 0x10), for monitor; timeout_ms < 0 waits for ever.
  Wait next_report(Reply &reply, int timeout_ms);
  // Runs both handshake steps; the connection object in `connection`. Returns an exit status.
  int handshake(Reply &connection);

  // Message for a wait that did not get its reply, and its exit status.
  int report_wait(Wait wait, const char *what);

  std::function<void(const Reply &)> on_report;  // reports seen while waiting for something else

 private:
  Wait receive(const std::function<bool(const Reply &)> &wanted, Reply &reply, int timeout_ms);
  bool feed(const std::function<bool(const Reply &)> &wanted, Reply &reply);
  void dump_received();

  Link &link_;
  int timeout_ms_;
  bool verbose_;
  uint64_t received_ = 0;       // bytes the printer sent in all
  std::string pending_hex_;     // received bytes not yet shown with --verbose
  std::vector<uint8_t> backlog_;  // received bytes not yet fed to the reply entry
};

// Set by SIGINT / SIGTERM; waits end with Wait::Interrupted.
extern volatile int g_interrupted;

}  // namespace kelvo_device
