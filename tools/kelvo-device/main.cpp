// kelvo-device: manage a portable printer of the packet protocol from the command line.
#include <getopt.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"

using namespace kelvo_device;

namespace {

void usage(FILE *to) {
  std::fprintf(to,
               "usage: kelvo-device [options] DEVICE COMMAND [ARGS]\n"
               "DEVICE: a serial device (/dev/ttyACM0, /dev/rfcomm0) or host:port\n"
               "commands: connect, info, battery, status, get KEY [VALUES], set KEY VALUE,\n"
               "  wifi list|config SSID PASSWORD|info|state, bt name [NAME]|mac|version|state, nfc,\n"
               "  selftest, learn-label, learn-lack-paper, clock [SECONDS], reset, sleep, power-off,\n"
               "  factory-reset --yes, print IMAGE, print-info, print-density RATIO,\n"
               "  download FILE --type N, monitor\n"
               "keys: %s\n"
               "options: --odm N (28), --timeout SECONDS (5), --baud N (115200), --verbose,\n"
               "  --format json|text, --yes, --algorithm N, --invert, --rotate 0|180, --type N,\n"
               "  --name NAME, --height ROWS, --count N\n",
               key_list().c_str());
}

// Returns the exit status so that callers can print and leave in one statement.
int usage_error(const std::string &message) {
  std::fprintf(stderr, "kelvo-device: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'kelvo-device --help'.\n");
  return kExitUsage;
}

// Decimal only, and out changes only on success. A leading minus is refused because strtoul would
// wrap "-1" to a huge value; overflow yields ULONG_MAX, which the max test rejects for the limits
// used here.
bool to_unsigned(const char *text, unsigned long max, unsigned &out) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*text == '\0' || *text == '-' || *end != '\0' || v > max) return false;
  out = static_cast<unsigned>(v);
  return true;
}

// Only sets the flag, as little else is allowed in a signal handler; Session::receive checks it
// between reads.
void on_signal(int) { g_interrupted = 1; }

}  // namespace

int main(int argc, char **argv) {
  // Starts at 256 so that the codes of long-only options cannot collide with the characters of
  // short options.
  enum { kOdm = 256, kTimeout, kBaud, kFormat, kAlgorithm, kRotate, kType, kName, kHeight, kCount };
  static const option longs[] = {
      {"odm", required_argument, nullptr, kOdm},         {"timeout", required_argument, nullptr, kTimeout},
      {"baud", required_argument, nullptr, kBaud},       {"verbose", no_argument, nullptr, 'v'},
      {"format", required_argument, nullptr, kFormat},   {"yes", no_argument, nullptr, 'y'},
      {"algorithm", required_argument, nullptr, kAlgorithm}, {"invert", no_argument, nullptr, 'i'},
      {"rotate", required_argument, nullptr, kRotate},   {"type", required_argument, nullptr, kType},
      {"name", required_argument, nullptr, kName},       {"height", required_argument, nullptr, kHeight},
      {"count", required_argument, nullptr, kCount},     {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options options;
  unsigned odm = 28, baud = 115200;
  double timeout_s = 5.0;
  bool verbose = false;
  // Silences getopt's own messages, so errors come out through usage_error alone.
  opterr = 0;
  // index is reset to -1 each round because getopt_long sets it only for long options; a stale
  // value would name the wrong option in the message below.
  for (int c, index = -1; (c = getopt_long(argc, argv, "vyih", longs, &index)) != -1; index = -1) {
    bool ok = true;
    switch (c) {
      case kOdm: ok = to_unsigned(optarg, 255, odm); break;
      case kTimeout: {
        char *end = nullptr;
        timeout_s = std::strtod(optarg, &end);
        // The comparisons also refuse an empty value (0), NaN and infinity. The ceiling of 3600
        // seconds gives 3,600,000 ms, well within an int.
        ok = *end == '\0' && timeout_s > 0 && timeout_s <= 3600;
        break;
      }
      case kBaud: ok = to_unsigned(optarg, 4000000, baud) && is_supported_baud(baud); break;
      case 'v': verbose = true; break;
      case kFormat:
        ok = std::string(optarg) == "json" || std::string(optarg) == "text";
        options.text = std::string(optarg) == "text";
        break;
      case 'y': options.yes = true; break;
      case kAlgorithm: ok = to_unsigned(optarg, 11, options.algorithm); break;
      case 'i': options.invert = true; break;
      // Within 0 to 180 the remainder test leaves just 0 and 180; 90, for example, gives 90 and is
      // refused.
      case kRotate: ok = to_unsigned(optarg, 180, options.rotation) && (options.rotation % 180) == 0; break;
      // 0 is refused because it is the default that marks the option as not given.
      case kType: ok = to_unsigned(optarg, 4, options.file_type) && options.file_type >= 1; break;
      case kName: options.name = optarg; break;
      case kHeight: ok = to_unsigned(optarg, 65535, options.height) && options.height > 0; break;
      case kCount: ok = to_unsigned(optarg, 1000000, options.count); break;
      case 'h': usage(stdout); return kExitOk;
      default: return usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
    if (!ok)
      return usage_error(std::string("bad value \"") + (optarg ? optarg : "") + "\" for --" +
                         (index >= 0 ? longs[index].name : "?"));
  }
  // getopt_long permutes: options may also follow the command ("download FILE --type 1").
  std::vector<std::string> words(argv + optind, argv + argc);
  if (words.size() < 2) return usage_error(words.empty() ? "no DEVICE given" : "no COMMAND given");
  const std::string device = words[0];
  // What remains is the command followed by its arguments, the form prepare_command takes.
  words.erase(words.begin());

  std::string error;
  // Done before the link is opened, so a bad command or argument ends the run without touching the
  // device.
  Runner runner = prepare_command(words, options, error);
  if (!runner) return usage_error(error);

  // Must precede the configuration check and the handshake, which reads the type back for its
  // messages.
  setODMType(odm);
  if (kvProtocolConfigIsUsable() == 0) {
    std::fprintf(stderr, "kelvo-device: no usable protocol configuration: %s\n", kvGetProtocolConfigError());
    return kExitUsage;
  }

  // Without this, writing to a closed TCP connection would kill the process; ignored, write fails
  // with EPIPE and FdLink reports Closed.
  signal(SIGPIPE, SIG_IGN);
  // sa_flags stays 0, without SA_RESTART, so a waiting poll returns with EINTR and the flag is
  // noticed promptly.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::unique_ptr<Link> link = open_link(device, baud, error);
  if (!link) {
    std::fprintf(stderr, "kelvo-device: %s\n", error.c_str());
    return kExitLink;
  }
  // Session keeps a reference to the link, so link is declared first and destroyed last. A timeout
  // of 2.5 seconds becomes 2500 ms.
  Session session(*link, static_cast<int>(std::lround(timeout_s * 1000)), verbose);
  Context ctx{session, options, {}};
  // Fills ctx.connection for the command. On failure the handshake has already printed its
  // message, so only the status is passed on.
  const int rc = session.handshake(ctx.connection);
  if (rc != kExitOk) return rc;
  return runner(ctx);
}
