// kelvo-raster-write: writes a CUPS raster of generated pages, for the demo and shell scripts.
//   kelvo-raster-write [-o FILE] [-s w|rgb|rgba] [-r DPI] [-c COPIES] [-n PAGES] [-p PATTERN] [-u]
//                      [-w MEDIA] WIDTH HEIGHT
// Standard output when no -o is given; -u writes the uncompressed form; -w the PWG raster form
// with MEDIA (a PWG media name) as its page size name.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/patterns.h"
#include "support/raster_writer.h"

namespace {

int usage() {
  std::fputs("usage: kelvo-raster-write [-o FILE] [-s w|rgb|rgba] [-r DPI] [-c COPIES] [-n PAGES]\n"
             "                          [-p white|black|gradient|checker|label] [-u] [-w MEDIA] WIDTH HEIGHT\n",
             stderr);
  return 2;
}

bool number(const char *text, uint32_t &value) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  kelvo_test::RasterPage page;
  std::string out, pattern = "label";
  uint32_t pages = 1;
  bool compressed = true, pwg = false;
  int opt;
  while ((opt = getopt(argc, argv, "o:s:r:c:n:p:uw:")) != -1) {
    switch (opt) {
      case 'o': out = optarg; break;
      case 's':
        if (std::strcmp(optarg, "w") == 0) page.space = kelvo_test::ColorSpace::W;
        else if (std::strcmp(optarg, "rgb") == 0) page.space = kelvo_test::ColorSpace::RGB;
        else if (std::strcmp(optarg, "rgba") == 0) page.space = kelvo_test::ColorSpace::RGBA;
        else return usage();
        break;
      case 'r': if (!number(optarg, page.dpi)) return usage(); break;
      case 'c': if (!number(optarg, page.copies)) return usage(); break;
      case 'n': if (!number(optarg, pages)) return usage(); break;
      case 'p': pattern = optarg; break;
      case 'u': compressed = false; break;
      case 'w': pwg = true; page.size_name = optarg; break;
      default: return usage();
    }
  }
  if (argc - optind != 2 || !number(argv[optind], page.width) || !number(argv[optind + 1], page.height))
    return usage();
  if (!kelvo_test::pattern_page(pattern, page)) return usage();
  const std::vector<kelvo_test::RasterPage> all(pages, page);
  const bool ok = out.empty() ? kelvo_test::write_raster_fd(1, all, compressed, pwg)
                              : kelvo_test::write_raster_file(out, all, compressed, pwg);
  if (!ok) {
    std::fprintf(stderr, "kelvo-raster-write: cannot write %s\n", out.empty() ? "standard output" : out.c_str());
    return 1;
  }
  return 0;
}
