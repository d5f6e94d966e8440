// kelvo-inspect: reads a printer stream, checks every command, prints one line per command and
// writes each page's dots as a PNG.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoders.h"

namespace {

// Turns the command line into one decoding run: options first, then the whole input read into
// memory, decoded, listed and, when a prefix was given, written out as images. The Result from
// decode drives everything that follows, both the listing and the exit status. Usage and reading
// errors leave main before anything is decoded. A failed image write is remembered while the
// remaining pages are still tried.
constexpr const char *kUsage =
    "usage: kelvo-inspect [-l LANGUAGE] [-o PREFIX] [-q] [FILE]\n"
    "Reads a TSPL, ZPL, CPCL, ESC/POS or packet-protocol stream from FILE (or standard input\n"
    "when FILE is - or missing), recognises its language, checks every command and prints one\n"
    "line per command:\n"
    "  offset, command, position x,y, size in dots, raw bytes, compressed bytes, OK or the fault.\n"
    "Checks: zlib bands inflate to the size their header claims, Z64 CRCs match, hexadecimal\n"
    "fields have the right length, compressed bands tile the page once and in order; protocol\n"
    "frames pass their CRC-32 (decrypted with the key of $KELVO_CONF) and every segment decodes.\n"
    "Device-management traffic (host commands and printer replies) shows each command's payload\n"
    "and each reply's status and JSON from the reply analysis.\n"
    "  -l LANGUAGE  tspl, zpl, cpcl, escpos, devmgmt or protocol instead of recognising it\n"
    "  -o PREFIX    write page N as PREFIX-N.png (black and red dots on white)\n"
    "  -q           print only the closing line\n"
    "Exit status: 0 every check passed, 1 a check failed, 2 bad usage or unreadable input.\n";

// fread returns 0 both at the end and on an error, so ferror has to tell them apart. Bytes read
// before an error stay in out.
bool read_all(FILE *file, std::vector<uint8_t> &out) {
  uint8_t chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) out.insert(out.end(), chunk, chunk + n);
  return std::ferror(file) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace kelvo::inspect;
  const Decoder *forced = nullptr;
  std::string prefix, path = "-";
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      // The argument after -l or -o is taken as its value even if it starts with a dash. Either
      // option in last place has no value and falls through to the usage error.
      return 0;
    } else if ((arg == "-l" || arg == "-o") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "-o") {
        prefix = value;
      } else if ((forced = find_decoder(value)) == nullptr) {
        std::fprintf(stderr, "kelvo-inspect: unknown language %s\n%s", value.c_str(), kUsage);
        return 2;
      }
    } else if (arg == "-q") {
      quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      path = arg;
    }
  }
  std::vector<uint8_t> stream;
  // Binary mode matters because offsets and raw dots must not be altered by line-end translation.
  FILE *file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr || !read_all(file, stream)) {
    std::fprintf(stderr, "kelvo-inspect: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  if (file != stdin) std::fclose(file);

  const Result result = decode(stream, forced);
  if (!quiet) {
    // The column widths have to match those in summary_line.
    std::printf("%8s  %-24s %-11s %-11s %9s %9s  %s\n", "offset", "command", "position", "dots", "raw", "packed",
                "check");
    for (const Command &c : result.commands) std::printf("%s\n", summary_line(c).c_str());
  }
  int status = result.ok() ? 0 : 1;
  // An empty prefix keeps the loop from running at all. Pages are numbered from 1, so the prefix
  // "out" gives out-1.png first.
  for (size_t i = 0; i < result.pages.size() && !prefix.empty(); ++i) {
    const std::string png = prefix + "-" + std::to_string(i + 1) + ".png";
    std::string error;
    if (write_png(png, result.pages[i], error)) {
      if (!quiet) std::printf("page %zu: %s\n", i + 1, png.c_str());
    } else {
      std::fprintf(stderr, "kelvo-inspect: %s: %s\n", png.c_str(), error.c_str());
      // This replaces a 0 or 1 from the checks. A page without width or height also ends here,
      // since write_png refuses it.
      status = 2;
    }
  }
  std::printf("%s: %zu commands, %zu pages, %zu problems\n", result.language.c_str(), result.commands.size(),
              result.pages.size(), result.problems());
  return status;
}
