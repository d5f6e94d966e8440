// Every generator's stream, decoded by the inspector, gives back exactly the dots Gray2Bytes made,
// at the offsets the settings ask for; raw and compressed forms of a page decode alike.
#include "language_pages.h"

namespace lang_test {
namespace {

struct Form {
  const char *name;
  Gen gen;
  int16_t isCompressie;
  const char *language;
  bool offsets;  // the language places the image at horizontal, vertical
};

std::ostream &operator<<(std::ostream &os, const Form &f) { return os << f.name; }

std::vector<GreyPage> pages() {
  return {blank_page(576, 40), text_page(576, 300, 1), bars_page(200, 64), photo_page(832, 200, 2),
          blank_page(8, 1),     text_page(16, 3, 3)};
}

class RoundTrip : public testing::TestWithParam<Form> {};

TEST_P(RoundTrip, DecodesToGray2BytesDotsAtTheOffsets) {
  const Form &form = GetParam();
  for (const GreyPage &page : pages()) {
    for (const uint32_t mode : {0u, 2u, 4u}) {
      SCOPED_TRACE(page.name + " " + std::to_string(page.width) + "x" + std::to_string(page.height) + " mode " +
                   std::to_string(mode));
      JobSettings s = label_settings();
      s.printMode = static_cast<int16_t>(mode);
      s.isCompressie = form.isCompressie;
      s.horizontal = 16;
      s.vertical = 24;
      s.noCompressie = 4000;  // several bands on the larger pages
      const std::vector<uint8_t> stream = generate(form.gen, page, s);
      const Result r = decode(stream);
      EXPECT_EQ(r.language, form.language);
      ASSERT_TRUE(r.ok()) << problems(r);
      ASSERT_EQ(r.pages.size(), 1u);
      std::vector<uint8_t> rows = expected_rows(page, mode);
      if (std::string(form.language) == "escpos") rows = trimmed(rows, page.widthBytes());
      EXPECT_TRUE(graphics_are(r.pages[0], form.offsets ? 16 : 0, form.offsets ? 24 : 0, page.widthBytes(), rows));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Generators, RoundTrip,
    testing::Values(Form{"TsplRaw", getTSPLPrintData, 0, "tspl", true},
                    Form{"TsplZlib", getTSPLPrintData, 1, "tspl", true},
                    Form{"ZplHex", getZPLPrintData, 0, "zpl", true},
                    Form{"ZplZ64", getZPLPrintData, 1, "zpl", true},
                    Form{"HxZplHex", getHXZPLPrintData, 0, "zpl", true},
                    Form{"HxZplZ64", getHXZPLPrintData, 1, "zpl", true},
                    Form{"CpclHex", getCPCLPrintData, 0, "cpcl", true},
                    Form{"CpclBinary", getCPCLPrintData, 1, "cpcl", true},
                    Form{"EscPos", getESCPrintData, 0, "escpos", false}),
    [](const testing::TestParamInfo<Form> &info) { return std::string(info.param.name); });

// The compressed stream of a page that needs several bands decodes to the same dots as its raw
// stream, band after band.
TEST(RoundTrip, CompressedAndRawFormsDecodeAlike) {
  const GreyPage page = photo_page(832, 400, 9);
  for (const Gen gen : {getTSPLPrintData, getZPLPrintData}) {
    JobSettings s = label_settings();
    s.printMode = 2;
    s.noCompressie = 10000;
    const Result raw = decode(generate(gen, page, s));
    s.isCompressie = 1;
    const Result packed = decode(generate(gen, page, s));
    ASSERT_TRUE(raw.ok() && packed.ok()) << problems(raw) << problems(packed);
    ASSERT_EQ(raw.pages.size(), 1u);
    ASSERT_EQ(packed.pages.size(), 1u);
    EXPECT_EQ(raw.pages[0].graphics.size(), 1u);
    EXPECT_GT(packed.pages[0].graphics.size(), 1u);
    uint64_t w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    EXPECT_EQ(raw.pages[0].render(w1, h1), packed.pages[0].render(w2, h2));
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(h1, h2);
  }
}

}  // namespace
}  // namespace lang_test
