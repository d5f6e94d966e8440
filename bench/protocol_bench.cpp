// Packet protocol throughput on the A4 page fitted to 1664 dots and thresholded, as a portable
// model receives it: the compressed transfer (count and fill pass), the single-block encoder and
// the decoder. Figures are MB/s of dot data.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_pages.h"
#include "kelvo/protocol.h"

namespace {

// Three benchmarks run over one thresholded page that a4_page builds on first use and shares. Only
// the transfer benchmark loads the protocol configuration and selects a model; the encoder and
// decoder benchmarks call the Huffman functions directly. Trees, row blocks and the page itself
// are prepared before the timed loops, while buffers returned inside a loop are freed there and
// count towards its time. A missing fixture or configuration ends the whole program with status 1.
const std::filesystem::path kTop = std::filesystem::path(__FILE__).parent_path().parent_path();

struct DotPage {
  uint32_t width = 1664, height = 2353;
  std::vector<uint8_t> dots;
};

// The A4 fixture, resized (nearest neighbour) to 1664 x 2353 and thresholded at 222.
const DotPage &a4_page() {
  // Built once, by whichever benchmark runs first; the callers fetch it ahead of their loops, so
  // the resize is not timed.
  static const DotPage page = [] {
    DotPage p;
    const kvbench::Page *a4 = kvbench::load("a4-300-w8.ras");
    if (a4 == nullptr) {
      std::fprintf(stderr, "missing %s/a4-300-w8.ras: run bash bench/fixtures.sh\n", kvbench::fixture_dir().c_str());
      std::exit(1);
    }
    const uint32_t sw = a4->widthBytes * 8, sh = a4->height;
    p.dots.assign(p.width / 8 * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
      // Evaluated left to right, so the division yields a whole source row before sw turns it into
      // an offset. With sh = 3508, y = 100 gives 350800 / 2353 = 149, the start of row 149.
      const uint8_t *src = a4->gray.data() + static_cast<size_t>(y) * sh / p.height * sw;
      for (uint32_t x = 0; x < p.width; ++x)
        if (src[static_cast<size_t>(x) * sw / p.width] <= 222)
          p.dots[y * (p.width / 8) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return p;
  }();
  return page;
}

void setup_protocol() {
  if (kvLoadProtocolConfig((kTop / "tests/protocol/data/kelvo-test.conf").c_str()) != 0) {
    std::fprintf(stderr, "%s\n", kvGetProtocolConfigError());
    std::exit(1);
  }
  setODMType(28);
  setMaxDataLengthOnePackage(2048);  // the 1664-dot model
}

void BM_CompressedTransferTwoPasses(benchmark::State &state) {
  setup_protocol();
  const DotPage &p = a4_page();
  uint32_t frameBytes = 0;
  for (auto _ : state) {
    // Starts at 0 in each iteration, so the first call is the count pass; the second is handed the
    // value the first left here.
    uint32_t size = 0;
    getAllCompressImagePart(p.dots.data(), p.width, p.height, 0, 0, 1, &size);
    const KVSendPack pack = getAllCompressImagePart(p.dots.data(), p.width, p.height, 0, 0, 1, &size);
    frameBytes = pack.length;
    benchmark::DoNotOptimize(pack.data);
    freeSendPack(pack);
  }
  // Counts the dots going in, 208 x 2353 = 489424 bytes an iteration, not the compressed frame,
  // whose size is reported as frame_bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.dots.size()));
  state.counters["frame_bytes"] = frameBytes;
}
BENCHMARK(BM_CompressedTransferTwoPasses)->Unit(benchmark::kMillisecond);

void BM_SingleBlockEncoder(benchmark::State &state) {
  const DotPage &p = a4_page();
  int32_t count = 0;
  // The tree depends only on the dots, so one serves all iterations and the figure covers encoding
  // alone.
  KVHfmNode *tree = KVGetHfmTree(p.dots.data(), static_cast<uint32_t>(p.dots.size()), &count, 0, 1);
  uint32_t blockBytes = 0;
  for (auto _ : state) {
    uint8_t *block = KVHFMencoding(tree, static_cast<uint32_t>(count), p.dots.data(),
                                   static_cast<uint32_t>(p.dots.size()), &blockBytes);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  std::free(tree);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.dots.size()));
  state.counters["block_bytes"] = blockBytes;
}
BENCHMARK(BM_SingleBlockEncoder)->Unit(benchmark::kMillisecond);

// Decodes the page's row blocks (one a packet, as the print job sends them) with the rebuilt tree.
void BM_Decoder(benchmark::State &state) {
  const DotPage &p = a4_page();
  const uint32_t rowBytes = p.width / 8;
  int32_t count = 0;
  KVHfmNode *tree = KVGetHfmTree(p.dots.data(), static_cast<uint32_t>(p.dots.size()), &count, 0, 1);
  uint32_t bagCount = 0;
  KVSendDataBag *bags = KVHFMDGencoding(tree, static_cast<uint32_t>(count), p.dots.data(), rowBytes, p.height, 0,
                                        &bagCount);
  // The two orders together describe the tree's shape, which is what KVMakeHfmTree needs to
  // rebuild it for decoding.
  uint16_t *pre = KVGetTreePreorder(tree, static_cast<uint32_t>(count));
  uint16_t *in = KVGetTreeMiddleorder(tree, static_cast<uint32_t>(count));
  KVHfmDecodeNode *decodeTree = KVMakeHfmTree(pre, count, in, static_cast<uint32_t>(count));
  for (auto _ : state) {
    uint64_t decoded = 0;
    for (uint32_t j = 0; j < bagCount; ++j) {
      uint32_t n = 0;
      uint8_t *out = KVHFMdecoding(decodeTree, bags[j].data, static_cast<int32_t>(bags[j].length), &n);
      decoded += n;
      std::free(out);
    }
    // Checks the total size only, not the content: the row blocks must add up to the page's 489424
    // bytes, else the run is reported as an error.
    if (decoded != p.dots.size()) state.SkipWithError("decoded size differs");
  }
  // The decode tree and the bags are reused by every iteration, so they are released only after
  // the loop.
  std::free(decodeTree);
  std::free(pre);
  std::free(in);
  KVFreeSendDataBag(bags);
  std::free(tree);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.dots.size()));
}
BENCHMARK(BM_Decoder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
