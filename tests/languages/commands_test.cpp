// The command texts printers rely on, byte for byte: TSPL set-up and band headers, the ZPL header
// line, Base64, CRC-16, CPCL's header, and the halving band search's limits.
#include <zlib.h>

#include <algorithm>
#include <random>

#include "language_pages.h"

namespace lang_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// These lines come straight after DENSITY and straight before the first BITMAP. The tests join
// them to the text on either side, so an extra or moved set-up line breaks the match.
const std::string kTsplFixed =
    "DIRECTION 0,0\r\nREFERENCE 0,0\r\nOFFSET 0.000\r\nSHIFT 0\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n"
    "SET PARTIAL_CUTTER OFF\r\nSET TEAR ON\r\nCLS\r\n";

// One mediaTracking value with the media text expected in both languages. An empty string means
// the command is left out altogether, as for 3 and 7.
struct MediaCase {
  int32_t mediaTracking;
  const char *tspl;  // the TSPL line after SIZE
  const char *zpl;   // the ZPL ^MN command
};

class MediaTracking : public testing::TestWithParam<MediaCase> {};

// The page is 576 dots wide, so a row is 72 bytes and 800 rows make the 57600 that the ^GFA header
// gives twice.
TEST_P(MediaTracking, SetUpBlocksCarryTheMediaLine) {
  JobSettings s = label_settings();
  s.mediaTracking = GetParam().mediaTracking;
  s.pageWidthMM = 72;
  s.pageHeightMM = 100;
  s.printSpeed = 3;
  s.darkness = 12;
  const GreyPage page = blank_page(576, 800);
  const std::string tspl = text_of(generate(getTSPLPrintData, page, s));
  // SPEED has to follow the media line directly. With an empty media line it follows SIZE, so a
  // stray blank line would fail here.
  EXPECT_THAT(tspl, StartsWith(std::string("SIZE 72mm,100mm\r\n") + GetParam().tspl + "SPEED 3\r\nDENSITY 12\r\n" +
                               kTsplFixed + "BITMAP 0,0,72,800,0,"));
  const std::string zpl = text_of(generate(getZPLPrintData, page, s));
  EXPECT_THAT(zpl, StartsWith(std::string("^XA^LH0,0") + GetParam().zpl +
                              "^LS0^POI^PW576^LL800\r\n^PR3\r\n~SD12\r\n^FO0,0,0\r\n^GFA,57600,57600,72,"));
}

INSTANTIATE_TEST_SUITE_P(Values, MediaTracking,
                         testing::Values(MediaCase{0, "GAP 0 mm,0 mm\r\n", "^MNN"}, MediaCase{1, "GAP 3 mm,0 mm\r\n", "^MNW"},
                                         MediaCase{2, "BLINE 3 mm,0 mm\r\n", "^MNM"}, MediaCase{3, "", ""},
                                         MediaCase{7, "", ""}));

// A blank page makes every data byte known, so the whole tail of the stream can be checked by
// position.
TEST(Tspl, RawBitmapIsInvertedRowsThenPrint) {
  JobSettings s = label_settings();
  const std::vector<uint8_t> out = generate(getTSPLPrintData, blank_page(576, 800), s);
  const std::string text = text_of(out);
  const size_t at = text.find("BITMAP 0,0,72,800,0,");
  ASSERT_NE(at, std::string::npos);
  const size_t data = at + std::string("BITMAP 0,0,72,800,0,").size();
  // The exact total shows that nothing extra is sent, and as an ASSERT it also keeps the byte loop
  // below inside `out`.
  ASSERT_EQ(out.size(), data + 57600 + 2 + std::string("PRINT 1,1\r\n").size());
  for (size_t i = data; i < data + 57600; ++i) ASSERT_EQ(out[i], 0xFF) << "white prints as 1 bits, byte " << i;
  EXPECT_EQ(text.substr(data + 57600), "\r\nPRINT 1,1\r\n");
}

// The expected length comes from running zlib on the same rows here, so the header is tied to
// compress() at its default level and not to a fixed number.
TEST(Tspl, OneCompressedBandCarriesZlibLength) {
  JobSettings s = label_settings();
  s.isCompressie = 1;
  const GreyPage page = bars_page(576, 800);
  std::vector<uint8_t> rows = expected_rows(page, 0);
  // TSPL rows go out inverted, and the inversion has to come before compress() because the
  // compressed length depends on the bits.
  for (uint8_t &b : rows) b = static_cast<uint8_t>(~b);
  std::vector<uint8_t> z(compressBound(rows.size()));
  // zlen holds the room in `z` going in and the compressed length coming out.
  uLongf zlen = z.size();
  ASSERT_EQ(compress(z.data(), &zlen, rows.data(), rows.size()), Z_OK);
  const std::string text = text_of(generate(getTSPLPrintData, page, s));
  // The mode field is 3 for zlib data, where the raw bitmap has 0.
  const std::string header = "BITMAP 0,0,72,800,3," + std::to_string(zlen) + ",";
  EXPECT_THAT(text, HasSubstr(kTsplFixed + header));
  // Searching from one character past the header finds any second BITMAP, which would mean the
  // page had been split.
  EXPECT_EQ(text.find("BITMAP", text.find(header) + 1), std::string::npos);
}

// Bands of a tall page sit one below the other from `vertical` on; y counts the rows already sent.
TEST(Bands, HeadersCountRowsFromVertical) {
  const GreyPage page = photo_page(832, 4000, 5);  // 416000 bytes: over the 300000-byte limit
  JobSettings s = label_settings();
  s.isCompressie = 1;
  s.printMode = 0;
  s.vertical = 20;
  // Far above anything this page can compress to, so only the limit on uncompressed bytes forces
  // the split: 4000 rows are too many, and 2000 rows are 208000 bytes and fit.
  s.compressie = 1000000;
  const Result tspl = decode(generate(getTSPLPrintData, page, s));
  const Result zpl = decode(generate(getZPLPrintData, page, s));
  ASSERT_TRUE(tspl.ok() && zpl.ok()) << problems(tspl) << problems(zpl);
  for (const Result *r : {&tspl, &zpl}) {
    ASSERT_EQ(r->pages.size(), 1u);
    const auto &g = r->pages[0].graphics;
    ASSERT_EQ(g.size(), 2u) << r->language;
    EXPECT_EQ(g[0].y, 20);
    EXPECT_EQ(g[0].rows, 2000u);
    // 20 from `vertical` plus the 2000 rows already sent.
    EXPECT_EQ(g[1].y, 2020);
    EXPECT_EQ(g[1].rows, 2000u);
  }
}

// noCompressie bounds a band's bytes before compression and compressie bounds them after. A band
// has to be below both.
struct LimitCase {
  const char *name;
  uint64_t noCompressie;
  uint64_t compressie;
  uint64_t bands;  // expected number of bands of the 812 x 37 page
};

class BandLimits : public testing::TestWithParam<LimitCase> {};

// Limits no band can meet still print every row, one row a band, and the page ends.
TEST_P(BandLimits, EveryRowIsSentOnce) {
  // 816 dots are 102 bytes a row, so the whole page is 3774 bytes and fits the default limits in
  // one band.
  const GreyPage page = photo_page(816, 37, 4);
  JobSettings s = label_settings();
  s.isCompressie = 1;
  s.printMode = 2;
  s.noCompressie = GetParam().noCompressie;
  s.compressie = GetParam().compressie;
  const std::vector<uint8_t> rows = expected_rows(page, 2);
  for (const Gen gen : {Gen(getTSPLPrintData), Gen(getZPLPrintData)}) {
    const Result r = decode(generate(gen, page, s));
    ASSERT_TRUE(r.ok()) << problems(r);
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_EQ(r.pages[0].graphics.size(), GetParam().bands);
    // The band count alone would miss lost or repeated rows, so the graphics are also compared
    // with the packed rows of the page.
    EXPECT_TRUE(graphics_are(r.pages[0], 0, 0, 102, rows));
  }
}

// In the last case a band must stay under 409 bytes, so 4 rows (408) fit. Each search halves the
// rows still left, rounding down: 37, 18, 9, 4, then 33, 16, 8, 4, then 29, 14, 7, 3. The bands
// are 4, 4, 3, 3, 2, 2, 4, 3, 3, 4, 2 and 3 rows, which makes 12.
INSTANTIATE_TEST_SUITE_P(Limits, BandLimits,
                         testing::Values(LimitCase{"Defaults", 300000, 64000, 1}, LimitCase{"NoCompressieZero", 0, 64000, 37},
                                         LimitCase{"CompressieZero", 300000, 0, 37},
                                         LimitCase{"RowLargerThanLimit", 50, 64000, 37},
                                         LimitCase{"RowCompressesLargerThanLimit", 300000, 10, 37},
                                         LimitCase{"AtMostFourRowsABand", 102 * 4 + 1, 64000, 12}),
                         [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

struct SearchCase {
  const char *name;
  uint64_t width;  // bits a row
  uint64_t rows;
  uint64_t noCompressie;
  uint64_t compressie;
  int content;  // 0 random, 1 text page rows, 2 zeros, 3 text above random
};

// SetUp fills `data` with packed rows and `s` with the limits. reference() then works out the
// expected bands from these same members, so both tests compare the library with an independent
// search over identical input.
class BandSearch : public testing::TestWithParam<SearchCase> {
 protected:
  void SetUp() override {
    const SearchCase c = GetParam();
    // Rounded up to whole bytes: 203 dots take 26 bytes.
    widthBytes = (c.width + 7) / 8;
    data.resize(widthBytes * c.rows);
    // The fixed seed gives the same bytes on every run, so a failing case can be repeated.
    std::mt19937 rng(7);
    const GreyPage text = text_page(static_cast<uint32_t>(widthBytes * 8), static_cast<uint32_t>(c.rows), 3);
    const std::vector<uint8_t> packed = expected_rows(text, 0);
    for (size_t i = 0; i < data.size(); ++i) {
      // Content 3 keeps text in the first third and random bytes after it, so how well a band
      // compresses depends on where it lies.
      const bool random = c.content == 0 || (c.content == 3 && i >= data.size() / 3);
      data[i] = random ? static_cast<uint8_t>(rng()) : c.content == 2 ? 0 : packed[i];
    }
    s = label_settings();
    s.noCompressie = c.noCompressie;
    s.compressie = c.compressie;
  }

  // The search done step by step with compress() from byte `from`, `rows` rows: appends the
  // "compress length" line of every attempt and returns the band taken, its zlib bytes in `z`.
  uint64_t reference(uint64_t from, uint64_t rows, std::vector<std::string> &lines, std::vector<uint8_t> &z,
                     uint64_t width) const {
    for (uint64_t n = rows;; n /= 2) {
      // With a width of part bytes this is not a whole number of rows: 203 x 3001 / 8 gives 76150,
      // while the rows hold 78026 bytes.
      const uint64_t source = width * n / 8;
      z.assign(compressBound(source), 0);
      uLongf length = z.size();
      EXPECT_EQ(compress(z.data(), &length, data.data() + from, source), Z_OK);
      z.resize(length);
      lines.push_back("compress length: compressByteLength = " + std::to_string(length) + " / width =" +
                      std::to_string(width) + " / height = " + std::to_string(n) + " / allBytes = " +
                      std::to_string(source) + " ");
      // Both limits are strict, so a band exactly at a limit is halved again. A single row is
      // taken even when it is too large, which is what ends the search.
      if ((source < s.noCompressie && length < s.compressie) || n <= 1) return source;
    }
  }

  // Keeps only the lines of the band attempts, in order, so other log messages do not disturb the
  // comparison.
  static std::vector<std::string> attempt_lines(const std::string &log) {
    std::vector<std::string> lines;
    for (const std::string &m : kelvo_test::log_messages(log))
      if (m.starts_with("compress length:")) lines.push_back(m);
    return lines;
  }

  uint64_t widthBytes = 0;
  std::vector<uint8_t> data;
  JobSettings s{};
};

// Every attempt logs the length compress() gives its rows alone, and the band taken holds the
// bytes compress() gives it, wherever in the halving the first band under the limits lies.
TEST_P(BandSearch, AttemptsLogTheLengthsOfCompressAlone) {
  std::vector<std::string> expected;
  std::vector<uint8_t> want;
  const uint64_t want_bytes = reference(0, GetParam().rows, expected, want, GetParam().width);

  kelvo_test::ScopedLogDir logs;
  std::vector<uint8_t> work(compressBound(data.size()));
  // Holds the size of `work` going in and the compressed length of the band taken coming out.
  uint64_t length = work.size();
  const uint64_t bytes = getCutImageLength(GetParam().width, GetParam().rows, data.data(), work.data(), &length, &s);
  // The log is closed before logs.log() reads it back.
  closeDebugLog();
  EXPECT_EQ(bytes, want_bytes);
  // Has to hold before the bytes are compared, since std::equal reads want.size() bytes from
  // `work`.
  ASSERT_EQ(length, want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), work.begin()));
  EXPECT_EQ(attempt_lines(logs.log()), expected);
}

// The whole page's bands: the same attempts band after band, and the stream of BITMAP bands.
TEST_P(BandSearch, EveryBandOfThePageAsTheSearchMakesIt) {
  const SearchCase c = GetParam();
  // A width short of its row bytes is taken as the whole rows: every band ends on a row and sits
  // directly below the one before.
  const uint64_t width = widthBytes * 8;
  std::vector<std::string> expected;
  std::string stream;
  for (uint64_t done = 0, remaining = c.rows;;) {
    std::vector<uint8_t> z;
    const uint64_t bytes = reference(done, remaining, expected, z, width);
    const uint64_t band_rows = bytes / widthBytes;
    // `done` counts bytes, so done * 8 / width turns it into rows, and the band's y is `vertical`
    // plus the rows already sent.
    stream += "BITMAP " + std::to_string(s.horizontal) + "," + std::to_string(s.vertical + done * 8 / width) + "," +
              std::to_string(widthBytes) + "," + std::to_string(band_rows) + ",3," + std::to_string(z.size()) + ",";
    stream.append(z.begin(), z.end());
    stream += "\r\n";
    done += bytes;
    // The zero-row check stops the loop if a band covers less than one row, as `done` might then
    // not advance.
    if (done >= data.size() || band_rows == 0) break;
    remaining -= band_rows;
  }

  kelvo_test::ScopedLogDir logs;
  DynamicArray *array = dynamic_array_init(16);
  ASSERT_NE(array, nullptr);
  // Gets the caller's width, 203 in the odd case, while the expected stream was built from 208.
  TSPL_Zlib_CutImage(array, c.width, c.rows, widthBytes, data.data(), &s);
  closeDebugLog();
  EXPECT_EQ(text_of(bytes_of(array)), stream);
  dynamic_array_free(array);
  EXPECT_EQ(attempt_lines(logs.log()), expected);
}

// The limits set how deep the search goes. TextDeepInTheHalving needs nine attempts, from 4001
// rows down to 15 (1530 bytes), because 31 rows are 3162 bytes. FitButCompressesTooLarge passes
// the first limit at 500 rows, but random bytes hardly shrink, so it goes on to 125.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandSearch,
    testing::Values(SearchCase{"WholeFits", 816, 300, 300000, 64000, 1},
                    SearchCase{"RandomThirdFits", 816, 4001, 150000, 1000000, 0},
                    SearchCase{"TextDeepInTheHalving", 816, 4001, 3000, 1000000, 1},
                    SearchCase{"MixedQuarterFits", 2480, 1200, 100000, 1000000, 3},
                    SearchCase{"ZerosOddWidth", 203, 3001, 10000, 1000000, 2},
                    SearchCase{"Zeros", 2480, 3508, 300000, 64000, 2},
                    SearchCase{"FitButCompressesTooLarge", 816, 4001, 100000, 20000, 0},
                    SearchCase{"NothingFits", 816, 100, 10, 1000000, 3}),
    [](const testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.name); });

// Only the top left pixel is dark. It becomes the highest bit of the first byte, giving 80, and
// the other three bytes stay zero.
TEST(Zpl, HexFieldOfSixteenByTwo) {
  GreyPage page = blank_page(16, 2);
  page.grey[0] = 0;
  JobSettings s = label_settings();
  const std::string text = text_of(generate(getZPLPrintData, page, s));
  EXPECT_THAT(text, HasSubstr("^FO0,0,0\r\n^GFA,4,4,2,80000000\r\n^PQ1^XZ\r\n"));
}

TEST(Zpl, HxPrefixThenTheSameFormat) {
  const GreyPage page = text_page(576, 120, 8);
  for (const int16_t compress : {0, 1}) {
    JobSettings s = label_settings();
    s.isCompressie = compress;
    const std::vector<uint8_t> zpl = generate(getZPLPrintData, page, s);
    std::vector<uint8_t> expected = {'^', '^', 'X', 'X', '\r', '\n'};
    expected.insert(expected.end(), zpl.begin(), zpl.end());
    EXPECT_EQ(generate(getHXZPLPrintData, page, s), expected);
  }
}

TEST(Zpl, TwoBandsInOneFormat) {
  JobSettings s = label_settings();
  s.isCompressie = 1;
  s.vertical = 10;
  // 60 rows are 6120 bytes, over the limit of 4080, and 30 rows are 3060. The second band
  // therefore starts at 10 + 30 = 40.
  s.noCompressie = 102 * 40;  // the 60-row page goes as 30 + 30 rows
  const std::string text = text_of(generate(getZPLPrintData, text_page(816, 60, 2), s));
  EXPECT_EQ(text.find("^XA"), 0u);
  const size_t first = text.find("^FO0,10,0\r\n^GFA,3060,3060,102,:Z64:");
  const size_t second = text.find("^FO0,40,0\r\n^GFA,3060,3060,102,:Z64:");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // With "^XA" found first and last at position 0, there is just one, so both bands share a
  // format.
  EXPECT_EQ(text.rfind("^XA"), 0u);
  EXPECT_EQ(text.substr(text.size() - 9), "^PQ1^XZ\r\n");
}

struct Base64Case {
  std::vector<uint8_t> in;
  const char *out;
};

TEST(Zpl, Base64FillsTheLastGroup) {
  const Base64Case cases[] = {{{'M', 'a', 'n'}, "TWFu"},
                              {{'M', 'a', 'n', 'y'}, "TWFueQ=="},
                              {{'M', 'a', 'n', 'y', '!'}, "TWFueSE="},
                              {{0xFF, 0xEF, 0x00}, "/+8A"}};
  for (const auto &c : cases) {
    // Four characters for every started group of three bytes. The '?' fill shows up in the
    // comparison if a character is left unwritten.
    std::string out((c.in.size() + 2) / 3 * 4, '?');
    EXPECT_EQ(Base64Encode(c.in.data(), static_cast<int64_t>(c.in.size()), out.data()), out.data());
    EXPECT_EQ(out, c.out);
  }
}

TEST(Zpl, Crc16AndHexDigits) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The well-known check value of the XMODEM variant of CRC-16, which starts from 0, so empty
  // input gives 0.
  EXPECT_EQ(CRC16(check, 9), 0x31C3);
  EXPECT_EQ(CRC16(check, 0), 0);
  EXPECT_EQ(charToHex(0), '0');
  EXPECT_EQ(charToHex(9), '9');
  EXPECT_EQ(charToHex(10), 'A');
  EXPECT_EQ(charToHex(15), 'F');
  // Values above 15 have no hex digit and give '0'.
  EXPECT_EQ(charToHex(16), '0');
  EXPECT_EQ(charToHex(255), '0');
}

// Every Z64 field ends in the CRC of its own Base64 text, as four upper-case digits.
TEST(Zpl, Z64FieldCarriesCrcOfItsText) {
  JobSettings s = label_settings();
  s.isCompressie = 1;
  const std::string text = text_of(generate(getZPLPrintData, photo_page(256, 50, 3), s));
  const size_t start = text.find(":Z64:") + 5;
  // Base64 has no colon in its alphabet, so the next one marks the end of the text.
  const size_t colon = text.find(':', start);
  const std::string b64 = text.substr(start, colon - start);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", CRC16(reinterpret_cast<const uint8_t *>(b64.data()), b64.size()));
  EXPECT_EQ(text.substr(colon + 1, 6), std::string(crc) + "\r\n");
}

struct ResolutionCase {
  int32_t resolution;
  int label;
};

TEST(Cpcl, LabelResolutionIs200Or300) {
  // Only 200 and 203 give 200. The 201 case shows that this is an exact match and not rounding to
  // the nearer value.
  const ResolutionCase cases[] = {{200, 200}, {203, 200}, {300, 300}, {0, 300}, {600, 300}, {201, 300}};
  for (const auto &c : cases) {
    JobSettings s = label_settings();
    s.resolution = c.resolution;
    const std::string text = text_of(generate(getCPCLPrintData, blank_page(16, 400), s));
    const std::string res = std::to_string(c.label);
    EXPECT_THAT(text, StartsWith("! 0 " + res + " " + res + " 400 1\r\n")) << c.resolution;
  }
}

TEST(Cpcl, HexAndBinaryGraphics) {
  GreyPage page = blank_page(16, 2);
  page.grey[0] = 0;
  JobSettings s = label_settings();
  s.printSpeed = 3;
  s.darkness = 9;
  const std::string settings = "! 0 200 200 2 1\r\nPW 16\r\nNO-PACE\r\nGAP-SENSE\r\nTONE 9\r\nSPEED 3.0\r\n";
  EXPECT_EQ(text_of(generate(getCPCLPrintData, page, s)),
            settings + "EG 2 2 0 0 \r\n80000000\r\n\r\nFORM\r\nPRINT\r\n");
  // For CPCL this setting switches from EG with hex digits to CG with the same four bytes in
  // binary, not zlib data.
  s.isCompressie = 1;
  std::string binary = settings + "CG 2 2 0 0 \r\n";
  // The explicit length is needed because a string built from a plain literal would stop at the
  // first zero byte.
  binary += std::string("\x80\0\0\0", 4) + "\r\n\r\nFORM\r\nPRINT\r\n";
  EXPECT_EQ(text_of(generate(getCPCLPrintData, page, s)), binary);
}

}  // namespace
}  // namespace lang_test

namespace lang_test {
namespace {

// A caller's width that is not whole bytes: the rows are widthBytes wide, bands never read past them.
TEST(Bands, WidthOfPartBytesStaysInsideTheRows) {
  GreyPage page = photo_page(20, 50, 3);
  JobSettings s = label_settings();
  s.isCompressie = 1;
  // Rows are 2 bytes, so 50 rows go 100, 50, 24 bytes before fitting. Counted at 20 bits a row,
  // the page would be 125 bytes, more than the 100 its rows hold.
  s.noCompressie = 30;  // several bands
  GreyPage as_rows = page;
  as_rows.width = 16;  // what the rows hold: width / 8 bytes of dots
  for (const Gen gen : {Gen(getTSPLPrintData), Gen(getZPLPrintData)}) {
    const Result r = decode(generate(gen, page, s));
    ASSERT_TRUE(r.ok()) << problems(r);
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_TRUE(graphics_are(r.pages[0], 0, 0, 2, expected_rows(as_rows, 0)));
  }
}

}  // namespace
}  // namespace lang_test
