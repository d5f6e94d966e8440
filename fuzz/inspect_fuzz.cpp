// Fuzzes kelvo-inspect's decoders: byte 0 picks a language (or recognition), the rest is the
// stream; each page found is rendered.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "decoders.h"
#include "kelvo/protocol.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *conf = std::getenv("KELVO_CONF");
  kvLoadProtocolConfig(conf != nullptr ? conf : KELVO_TEST_CONF);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kelvo::inspect;
  if (size < 1) return 0;
  const auto all = decoders();
  const size_t pick = data[0] % (all.size() + 1);
  const Result result = decode(Bytes(data + 1, size - 1), pick < all.size() ? all[pick] : nullptr);
  result.ok();
  for (const Command &c : result.commands) summary_line(c);
  for (const Page &page : result.pages) {
    // Pages of more than 16 M dots are legal but too slow to draw on every input.
    uint64_t w = page.width, h = page.height;
    for (const Graphic &g : page.graphics) {
      w = std::max<uint64_t>(w, static_cast<uint64_t>(std::max<int64_t>(g.x, 0)) + g.widthBytes * 8);
      h = std::max<uint64_t>(h, static_cast<uint64_t>(std::max<int64_t>(g.y, 0)) + g.rows);
    }
    if (w > (1u << 16) || h > (1u << 22) || w * h > (1u << 24)) continue;
    page.render(w, h);
  }
  return 0;
}
