// CPCL labels: the "!" header, a few settings, the page as one EG (hexadecimal) or CG (binary)
// graphic, FORM and PRINT.
#include "kelvo/languages.h"
#include "languages/common.h"

using namespace kelvo::lang;

extern "C" DynamicArray *getCPCLPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings) {
  if (page == nullptr || settings == nullptr || width < 0 || height < 0) return nullptr;
  if (!page_fits(width, height, 1)) return nullptr;
  DynamicArray *array = new_page_array();
  if (array == nullptr) return nullptr;
  const uint64_t widthBytes = static_cast<uint64_t>(width) / 8;
  const uint64_t total = widthBytes * static_cast<uint64_t>(height);
  const int resolution = (settings->resolution == 200 || settings->resolution == 203) ? 200 : 300;
  Stream out(array);
  writeLogString("width = %ld, height = %ld", static_cast<long>(width), static_cast<long>(height));
  Buffer rows = zeroed_buffer(total);
  if (!rows && total > 0) out.fail("allocating the page's rows");
  if (out.ok() && total > 0)
    Gray2Bytes(page, rows.get(), static_cast<uint32_t>(widthBytes), static_cast<uint32_t>(height),
               static_cast<uint32_t>(settings->printMode));
  out.put_text("! %d %d %d %d %d\r\n", 0, resolution, resolution, static_cast<int>(height), settings->copies);
  out.put_text("PW %d\r\n", static_cast<int>(width));
  out.put_text("NO-PACE\r\n");
  out.put_text("GAP-SENSE\r\n");
  out.put_text("TONE %d\r\n", settings->darkness);
  out.put_text("SPEED %d.0\r\n", settings->printSpeed);
  const std::span<const uint8_t> bytes(rows.get(), rows ? total : 0);
  if (settings->isCompressie != 1) {
    writeLogString("isCompressie - NO");
    out.put_text("EG %d %d %d %d \r\n", static_cast<int>(widthBytes), static_cast<int>(height), settings->horizontal,
                 settings->vertical);
    put_hex(out, bytes);
  } else {
    writeLogString("isCompressie - YES");
    out.put_text("CG %d %d %d %d \r\n", static_cast<int>(widthBytes), static_cast<int>(height), settings->horizontal,
                 settings->vertical);
    out.put(bytes.data(), bytes.size());
  }
  out.put_text("\r\n");
  out.put_text("\r\n");
  out.put_text("FORM\r\nPRINT\r\n");
  return finish_page(out, true);
}
