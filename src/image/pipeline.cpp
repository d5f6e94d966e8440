// The flag-word conversion of a KVImage into packed dots.
#include "image/image_internal.h"

using namespace kelvo::image;

extern "C" uint32_t getKVImageProcessingForCustom(KVImage *image, uint32_t flags, PrintSetting setting) {
  (void)flags;
  (void)setting;
  if (image == nullptr) return kBadArgument;
  return kOutOfMemory;  // the band pipeline is not in place yet
}
