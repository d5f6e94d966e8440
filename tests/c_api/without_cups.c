/* Every header but kelvo/filter.h compiles as C99 without CUPS: a host application of the image,
   language, protocol and device functions needs no CUPS headers. Compiling is the test. */
#include <kelvo/common.h>
#include <kelvo/devmgmt.h>
#include <kelvo/image.h>
#include <kelvo/languages.h>
#include <kelvo/protocol.h>

#if defined(_CUPS_CUPS_H_) || defined(_CUPS_RASTER_H_) || defined(_CUPS_PPD_H_)
#error a kelvo header other than kelvo/filter.h includes CUPS
#endif

int main(void) {
  DynamicArray *array = dynamic_array_init(2);
  dynamic_array_free(array);
  return 0;
}
