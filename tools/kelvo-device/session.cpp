/*
 * Carries frames and replies between the link and the library's decoder. Outgoing packs are
 * written in chunks and released; incoming bytes collect in backlog_, and feed hands them one by
 * one to the decoder until a reply satisfies the caller's predicate. The public waits are
 * predicates over receive, which alternates between feeding and reading until a deadline. Decoder
 * state is global to the library, so sessions cannot decode side by side. The handshake must
 * succeed before commands run.
 */
#include "session.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace kelvo_device {

volatile int g_interrupted = 0;

namespace {

// Separates bytes with spaces: 0A and FF give "0A FF". Four characters hold a space, two digits
// and the terminator.
std::string hex(const uint8_t *bytes, size_t count) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    out += b;
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative timeout would make poll wait for ever.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

constexpr size_t kWriteChunk = 1024;  // progress granularity of long transfers

}  // namespace

// The pack's bytes may not be used after this call. Each chunk gets the full timeout, so a long
// transfer fails only when the printer stalls. 2500 bytes go out as 1024, 1024 and 452, with
// progress called after each chunk that succeeds.
bool Session::send(KVSendPack pack, const char *what, const std::function<void(size_t, size_t)> &progress) {
  if (pack.data == nullptr || pack.length == 0) {
    std::fprintf(stderr, "kelvo-device: nothing to send for %s\n", what);
    return false;
  }
  if (verbose_) std::fprintf(stderr, "> %s\n", hex(pack.data, pack.length).c_str());
  LinkResult result = LinkResult::Ok;
  for (size_t done = 0; done < pack.length && result == LinkResult::Ok;) {
    const size_t n = std::min<size_t>(kWriteChunk, pack.length - done);
    result = link_.write_all(std::span<const uint8_t>(pack.data + done, n), timeout_ms_);
    done += n;
    if (progress && result == LinkResult::Ok) progress(done, pack.length);
  }
  freeSendPack(pack);
  if (result == LinkResult::Ok) return true;
  std::fprintf(stderr, "kelvo-device: sending %s failed: %s\n", what,
               result == LinkResult::Timeout  ? "the printer does not take data (timeout)"
               : result == LinkResult::Closed ? "the link was closed"
                                              : "write error");
  return false;
}

void Session::dump_received() {
  if (verbose_ && !pending_hex_.empty()) std::fprintf(stderr, "< %s\n", pending_hex_.c_str());
  pending_hex_.clear();
}

// Feeds received bytes to the reply entry until a wanted reply completes; bytes after it stay in
// backlog_ for the next wait.
bool Session::feed(const std::function<bool(const Reply &)> &wanted, Reply &reply) {
  size_t used = 0;
  bool found = false;
  while (used < backlog_.size() && !found) {
    const uint8_t byte = backlog_[used++];
    // Read before the byte is decoded, since getJsonString advances the state; the pair shows
    // whether this byte ended a frame.
    const uint8_t before = gstKVCmdDecodeInfo.state;
    KVReceivePack pack = getJsonString(byte);
    const bool ended = before == 6 && gstKVCmdDecodeInfo.state != 6;  // a frame ended with this byte
    if (verbose_) pending_hex_ += hex(&byte, 1) + (ended ? "" : " ");
    if (ended) dump_received();
    // Copies the JSON into a string before freeReceivePack releases the pack.
    Reply got{pack.status, pack.replyType, pack.cmd, pack.subCmd, pack.json ? pack.json : "{}"};
    freeReceivePack(pack);
    // Status 0 means that this byte completed no reply.
    if (got.status == 0) continue;
    // The caller's predicate comes first, so next_report receives a report itself instead of
    // on_report. A reply that is neither wanted nor a report is dropped.
    if (wanted(got)) {
      reply = got;
      found = true;
    } else if (got.replyType == 0x10 && on_report) {
      // The callback must not wait on this session: the bytes used so far are still in backlog_
      // and would be decoded again.
      on_report(got);
    }
  }
  // Runs after the loop, so bytes behind the wanted reply survive for the next wait.
  backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(used));
  return found;
}

Wait Session::receive(const std::function<bool(const Reply &)> &wanted, Reply &reply, int timeout_ms) {
  const bool forever = timeout_ms < 0;
  // Fixed once, so all reads of this wait share one time budget instead of restarting it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  uint8_t buffer[512];
  for (;;) {
    // Fed before reading, because the reply may already be in backlog_ from an earlier wait.
    if (feed(wanted, reply)) return Wait::Got;
    if (g_interrupted) return Wait::Interrupted;
    size_t count = 0;
    // An endless wait is cut into 200 ms slices so that g_interrupted is checked regularly.
    const LinkResult r = link_.read_some(buffer, count, forever ? 200 : remaining_ms(deadline));
    if (r == LinkResult::Closed) return dump_received(), Wait::Closed;
    if (r == LinkResult::Failed) return dump_received(), Wait::Failed;
    // read_some also reports Timeout when a signal breaks its poll, so the flag and the deadline
    // decide whether to go on.
    if (r == LinkResult::Timeout) {
      if (g_interrupted) return Wait::Interrupted;
      if (!forever && remaining_ms(deadline) == 0) return dump_received(), Wait::Timeout;
      continue;
    }
    received_ += count;
    backlog_.insert(backlog_.end(), buffer, buffer + count);
  }
}

// Excludes reports, which could carry the same cmd and subCmd. Got means just that the reply
// arrived; its status, success or failure, is left to the caller.
Wait Session::await(uint8_t cmd, uint8_t subCmd, Reply &reply) {
  return receive([&](const Reply &r) { return r.replyType != 0x10 && r.cmd == cmd && r.subCmd == subCmd; }, reply,
                 timeout_ms_);
}

Wait Session::await_any(uint8_t cmd, std::pair<uint8_t, uint8_t> subCmds, Reply &reply) {
  return receive(
      [&](const Reply &r) {
        return r.replyType != 0x10 && r.cmd == cmd && (r.subCmd == subCmds.first || r.subCmd == subCmds.second);
      },
      reply, timeout_ms_);
}

Wait Session::next_report(Reply &reply, int timeout_ms) {
  return receive([](const Reply &r) { return r.replyType == 0x10; }, reply, timeout_ms);
}

// On a timeout the cause is narrowed down in order: a failed checksum, then total silence, then
// bytes without a complete reply. received_ counts from the start of the session, not of this
// wait.
int Session::report_wait(Wait wait, const char *what) {
  switch (wait) {
    case Wait::Got:
      return kExitOk;
    case Wait::Interrupted:
      std::fprintf(stderr, "kelvo-device: interrupted while waiting for %s\n", what);
      return kExitLink;
    case Wait::Closed:
      std::fprintf(stderr, "kelvo-device: the link was closed while waiting for %s\n", what);
      return kExitLink;
    case Wait::Failed:
      std::fprintf(stderr, "kelvo-device: read error while waiting for %s\n", what);
      return kExitLink;
    case Wait::Timeout:
      break;
  }
  if (gstKVCmdDecodeInfo.error == 3)
    std::fprintf(stderr, "kelvo-device: no reply to %s within %d ms: a reply failed its checksum\n", what,
                 timeout_ms_);
  else if (received_ == 0)
    std::fprintf(stderr, "kelvo-device: no reply to %s within %d ms: the device sent nothing\n", what, timeout_ms_);
  else
    std::fprintf(stderr, "kelvo-device: no reply to %s within %d ms (%llu bytes received, no complete reply)\n",
                 what, timeout_ms_, static_cast<unsigned long long>(received_));
  return kExitLink;
}

// Two exchanges, each sent and then awaited; the second begins only after the first reply has
// status 1. Link trouble gives kExitLink, a refusal by either step kExitPrinterFailure.
int Session::handshake(Reply &connection) {
  const uint32_t odm = getODMPrinterType();
  if (!send(getProtocolData(), "the connection request")) return kExitLink;
  // Handshake replies that fail arrive either as the step's event or, with a wrong reply type,
  // as a failed reply to one of the step's own commands.
  auto step = [&](uint8_t event, Reply &out) {
    // Accepting a failed reply to cmd 1 ends the step at once instead of letting it run into the
    // timeout.
    return receive([&](const Reply &r) { return (r.cmd == 0 && r.subCmd == event) || (r.cmd == 1 && r.status == 2); },
                   out, timeout_ms_);
  };
  Reply first;
  Wait w = step(0, first);
  if (w == Wait::Timeout && received_ == 0) {
    std::fprintf(stderr,
                 "kelvo-device: no answer to the connection request within %d ms: not a printer, switched off, "
                 "or a printer of another protocol variant than ODM type %u (--odm)\n",
                 timeout_ms_, odm);
    return kExitLink;
  }
  // Bytes came but formed no accepted reply. A checksum error is left out here, because
  // report_wait has its own message for it.
  if (w == Wait::Timeout && gstKVCmdDecodeInfo.error != 3) {
    std::fprintf(stderr,
                 "kelvo-device: the device answered, but not in the protocol variant of ODM type %u: "
                 "try another --odm\n",
                 odm);
    return kExitLink;
  }
  if (w != Wait::Got) return report_wait(w, "the connection request");
  if (first.status != 1) {
    std::fprintf(stderr, "kelvo-device: the printer refused the connection request (first handshake step)\n");
    return kExitPrinterFailure;
  }
  if (!send(getShakeData(), "the handshake")) return kExitLink;
  // The second reply goes straight into the caller's object, so connection is filled even when its
  // status turns out to be a failure.
  w = step(1, connection);
  if (w != Wait::Got) return report_wait(w, "the handshake");
  if (connection.status != 1) {
    std::fprintf(stderr,
                 "kelvo-device: the handshake failed: the printer's key, challenge answer or identity was not "
                 "accepted%s\n",
                 odm == 28 ? " (check auth_key_text in the protocol configuration)" : "");
    return kExitPrinterFailure;
  }
  return kExitOk;
}

}  // namespace kelvo_device
