// The shared test helpers themselves: what the raster writer writes reads back through libcups.
#include <cups/raster.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/support.h"

using namespace kelvo_test;

// Both pages go into one stream, so reading the second also proves that the first one's length was
// honoured. They differ in width, colour space and pixel size, and the loop repeats everything
// with and without compression.
TEST(RasterWriter, PagesReadBackThroughLibcups) {
  for (const bool compressed : {true, false}) {
    RasterPage grey = grey_page(13, 5, 0x40, 300);
    // One pixel in the flat grey differs, so a shifted row would not compare equal.
    grey.pixels[3] = 0;
    // Each pixel carries its own x and y, which exposes swapped rows, columns or channels in the 3
    // * 2 * 4 = 24 bytes.
    RasterPage rgba = page_of(3, 2, ColorSpace::RGBA, [](uint32_t x, uint32_t y) {
      return std::vector<uint8_t>{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7, 255};
    });
    const std::vector<RasterPage> pages{grey, rgba};
    const auto back = read_raster(raster_bytes(pages, compressed));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].header.cupsWidth, 13u);
    EXPECT_EQ(back[0].header.cupsBytesPerLine, 13u);
    EXPECT_EQ(back[0].header.HWResolution[0], 300u);
    EXPECT_EQ(back[0].pixels, grey.pixels);
    EXPECT_EQ(back[1].header.cupsColorSpace, CUPS_CSPACE_RGBA);
    EXPECT_EQ(back[1].header.cupsBitsPerPixel, 32u);
    EXPECT_EQ(back[1].pixels, rgba.pixels);
  }
}

TEST(RasterWriter, RawHeadersArePassedAsGiven) {
  // The 16 payload bytes are 2 lines of 8, the line length the header still declares after the
  // width is changed.
  RawPage page{page_header(grey_page(8, 2)), std::vector<uint8_t>(16, 0x11)};
  page.header.cupsWidth = 9;  // inconsistent with cupsBytesPerLine 8: libcups reads it anyway
  const auto back = read_raster(raw_raster(std::vector<RawPage>{page}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].header.cupsWidth, 9u);
  EXPECT_EQ(back[0].pixels, page.pixels);
  EXPECT_TRUE(read_raster(empty_raster()).empty());
}

TEST(RasterWriter, PatternsFillEveryColourSpace) {
  for (const auto space : {ColorSpace::W, ColorSpace::RGB, ColorSpace::RGBA}) {
    RasterPage page;
    page.width = 16;
    page.height = 16;
    page.space = space;
    // The pattern is sized from the width, height and space set beforehand; an unknown name
    // returns false.
    ASSERT_TRUE(pattern_page("checker", page));
    const auto back = read_raster(raster_bytes(page));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].pixels[0], 0);                                   // first square black
    EXPECT_EQ(back[0].pixels[8 * bytes_per_pixel(space)], 255);        // second white
  }
  RasterPage page;
  EXPECT_FALSE(pattern_page("nonsense", page));
}

TEST(FilterRunner, PassesStdinArgumentsAndEnvironment) {
  FilterRun run;
  run.program = "/bin/sh";
  // cat proves stdin reaches stdout, and the echo exposes the environment on stderr. With sh -c
  // and no further operand, $0 is the name the program was started under.
  run.args = {"-c", "cat; echo \"$PPD|$KELVO_LOG_DIR|$0\" >&2; echo logged > \"$KELVO_LOG_DIR/MxxLog.log\"; exit 3"};
  run.ppd = "/some/file.ppd";
  // The zero byte catches handling that treats the data as a C string and stops after "ab".
  run.input = {'a', 'b', 0, 'c'};
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, run.input);
  EXPECT_THAT(r.err, testing::StartsWith("/some/file.ppd|/"));
  EXPECT_THAT(r.err, testing::HasSubstr("|rastertokelvo"));
  EXPECT_EQ(r.log, "logged\n");
}

TEST(Fixtures, PpdAndLogHelpers) {
  TempDir dir;
  const std::string path = make_ppd(dir, {"*DefaultDarkness: 8"});
  EXPECT_THAT(read_text(path), testing::HasSubstr("*DefaultDarkness: 8\n"));
  // A message ends at CR LF, so the bare line feed stays inside the second one.
  EXPECT_EQ(log_messages("2024-03-05 09:07:02 Enter main\r\n2024-03-05 09:07:02 a\nb\r\n"),
            (std::vector<std::string>{"Enter main", "a\nb"}));
  EXPECT_EQ(bytes_of("1B 40 0a"), (std::vector<uint8_t>{0x1B, 0x40, 0x0A}));
  EXPECT_EQ(hex_dump(std::vector<uint8_t>{0x1B, 0x40}), "1b 40");
}
