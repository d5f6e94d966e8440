// CPCL labels: the "!" header, a few settings, the page as one EG (hexadecimal) or CG (binary)
// graphic, FORM and PRINT.
#include "kelvo/languages.h"
#include "languages/common.h"

using namespace kelvo::lang;

// Builds the whole label in one array: begin_page makes it, the Stream appends each command in
// sending order, and finish_page hands it over or frees it.
extern "C" DynamicArray *getCPCLPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings) {
  DynamicArray *array = begin_page(page, width, height, settings, 1);
  if (array == nullptr) return nullptr;
  const auto [widthBytes, rows, total] = packed_size(width, height);
  // Only two densities are declared: 203 becomes 200, and any other value, such as 600, becomes
  // 300.
  const int resolution = (settings->resolution == 200 || settings->resolution == 203) ? 200 : 300;
  Stream out(array);
  writeLogString("width = %ld, height = %ld", static_cast<long>(width), static_cast<long>(height));
  out.put_text("! %d %d %d %d %d\r\n", 0, resolution, resolution, static_cast<int>(height), settings->copies);
  out.put_text("PW %d\r\n", static_cast<int>(width));
  out.put_text("NO-PACE\r\n");
  out.put_text("GAP-SENSE\r\n");
  out.put_text("TONE %d\r\n", settings->darkness);
  out.put_text("SPEED %d.0\r\n", settings->printSpeed);
  // The graphic is packed straight into the stream, after its command.
  if (settings->isCompressie != 1) {
    // The width is given in packed bytes, not hex digits: 800 pixels give 100 here, though each
    // row is then 200 characters.
    out.put_text("EG %d %d %d %d \r\n", static_cast<int>(widthBytes), static_cast<int>(height), settings->horizontal,
                 settings->vertical);
    put_hex_rows(out, page, widthBytes, rows, *settings);
    writeLogString("isCompressie - NO");
  } else {
    out.put_text("CG %d %d %d %d \r\n", static_cast<int>(widthBytes), static_cast<int>(height), settings->horizontal,
                 settings->vertical);
    // A null pointer means an empty page or a failed allocation, so packing is skipped.
    uint8_t *bytes = total > 0 ? out.append(total, "allocating the page's rows") : nullptr;
    if (bytes != nullptr) pack_rows(page, bytes, widthBytes, rows, *settings);
    writeLogString("isCompressie - YES");
  }
  // Neither graphic form ends its own line, so this must come before FORM.
  out.put_text("\r\n");
  out.put_text("\r\n");
  out.put_text("FORM\r\nPRINT\r\n");
  return finish_page(out, true);
}
