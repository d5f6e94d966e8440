// The flag-word conversion of a KVImage into packed dots: bands, tone steps, a dither per band,
// bit packing and inversion.
#include <cstring>
#include <span>

#include "image/image_handle.h"
#include "image/image_internal.h"

using namespace kelvo::image;

namespace {

constexpr uint32_t kA4Tattoo = 0x0020041Fu;
// dither_band applies this mask before it isolates one bit, so a flag that belongs to another
// stage is not taken for a dither method.
constexpr uint32_t kMethodBits = KVImageAlgoFloydSteinberg | KVImageAlgoAtkinson | KVImageAlgoBurkes |
                                 KVImageAlgoSierra | KVImageAlgoJarvisJudiceNinke | KVImageAlgoOrderedBayer |
                                 KVImageAlgoRandom;

// Text wins over the method bits: with the text-dither flag set, a band that KVImageIsText reports
// as 1 goes to the text dither, whatever method was asked for.
uint32_t dither_band(KVImage *band, uint32_t flags, const PrintSetting &setting) {
  const uint32_t scan = (flags & KVImageAlgoSerpentine) ? 1 : 0;
  const uint32_t jitter = flags & KVImageAlgoJitter;
  if ((flags & KVImageAlgoTextDither) && KVImageIsText(band) == 1) return KVImageTextImageDither(band);
  const uint32_t method = flags & kMethodBits;
  // A method word of binary 0110 has a two's complement ending in 1010, and the AND leaves 0010,
  // so several method bits still run one dither. A word without method bits stays 0 and falls to
  // the plain threshold.
  switch (method & (~method + 1)) {  // the lowest method bit set
    case KVImageAlgoFloydSteinberg: return KVImageFloydSteinbergDither(band, scan, jitter);
    case KVImageAlgoAtkinson:
      return KVImageAtkinsonDither(band, static_cast<int32_t>(scan), static_cast<int32_t>(jitter));
    case KVImageAlgoBurkes: return KVImageBurkesDither(band, scan, jitter);
    case KVImageAlgoSierra: return KVImageSierraDither(band, scan, jitter);
    case KVImageAlgoJarvisJudiceNinke: return KVImageJarvisJudiceNinkeDither(band, scan, jitter);
    case KVImageAlgoOrderedBayer: return KVImageOrderedBayerDither(band, scan, jitter);
    case KVImageAlgoRandom: return KVImageRandomDither(band, scan, jitter);
    default: return KVImageThresholding(band, setting.threshold);
  }
}

// Contrast reduction takes precedence and skips the text test. Otherwise the band is classified,
// then darkened as text or lightened as image, each only under its own flag; a band whose flag is
// missing passes unchanged with kOk.
uint32_t tone_band(KVImage *band, uint32_t flags) {
  if (flags & KVImageAlgoContrastReduction) return KVImageBrightnessContrastReduction(band);
  if (!(flags & (KVImageAlgoTextDarken | KVImageAlgoImageLighten))) return kOk;
  if (KVImageIsText(band) == 1) return (flags & KVImageAlgoTextDarken) ? KVImageBrightnessReduce(band) : kOk;
  return (flags & KVImageAlgoImageLighten) ? KVImageBrightnessIncrease(band) : kOk;
}

// With in_place the stages write straight into the image's grey plane, so a stage that fails
// leaves the earlier changes there. Without it they work on copies, and the grey plane receives
// the result only after the last band has succeeded.
uint32_t process(KVImage *image, uint32_t flags, const PrintSetting &setting, bool in_place) {
  if (image == nullptr || image->width == 0 || image->height == 0 ||
      (image->rgba == nullptr && image->gray == nullptr) || !sizes_fit(image->width, image->height)) {
    return kBadArgument;
  }
  uint32_t status = kOk;
  // The width is settled before grey is made, so the conversion sees the adjusted image. An image
  // that arrives with a grey plane skips the conversion.
  if (image->width % 8 != 0 && (status = fixKVImageWidthTo8Multiple(image)) != kOk) return status;
  if (image->gray == nullptr && (status = KVImageConvertRGBA2Gray(image)) != kOk) return status;

  // Copies of the bands (owned) or views into the image's plane (records only).
  ImageArray copies;
  kelvo::MallocPtr<KVImage> views;
  uint32_t count = 1;
  if (flags & KVImageAlgoCutImage) {
    kvPrintf("=======  切图  =======\n");
    if (in_place) {
      views.reset(cut_image(image, &count, true));
    } else {
      copies = cut_into_bands(*image);
    }
  } else {
    kvPrintf("=======  不切图  =======\n");
    if (in_place) {
      views.reset(view_of(*image, 0, image->height));
    } else {
      copies = ImageArray(deepCopyKVImage(image), 1);
    }
  }
  // Only the owner that matches in_place is ever filled, so both being empty means that the cut or
  // the copy failed.
  if (!copies && !views) return kOutOfMemory;
  const std::span<KVImage> bands = in_place ? std::span<KVImage>(views.get(), count) : copies.records();

  // This sharpening comes before the tone step and the normal one after it; with both flags set,
  // both run.
  if (flags & KVImageAlgoSharpenTattoo) {
    for (KVImage &band : bands) {
      if ((status = KVImageSharpenTattoo(&band)) != kOk) return status;
    }
  }
  kvPrintf("=======调节亮度=======\n");
  for (KVImage &band : bands) {
    if ((status = tone_band(&band, flags)) != kOk) return status;
  }
  kvPrintf("=======锐化=======\n");
  if (flags & KVImageAlgoSharpenNormal) {
    for (KVImage &band : bands) {
      status = KVImageSharpenNormal(&band, setting.sharpenRadius, setting.sharpenAmount);
      if (status != kOk) return status;
    }
  }
  kvPrintf("=======图像算法=======\n");
  for (KVImage &band : bands) {
    if ((status = dither_band(&band, flags, setting)) != kOk) return status;
  }

  if (!in_place) {
    // The copies are laid end to end, so they must come in order from the top and together fill
    // the grey plane exactly. Views need no such step.
    uint8_t *dst = image->gray;
    for (const KVImage &band : bands) {
      const size_t bytes = pixel_count(&band);
      std::memcpy(dst, band.gray, bytes);
      dst += bytes;
    }
  }
  // Packing takes the whole image at once, so the bands must be back in its plane by now.
  // Inversion follows because it works on the packed result.
  if ((status = KVImageGray2BinByte(image, setting)) != kOk) return status;
  if (setting.invert != 0) KVImageInvertColors(image);
  return kOk;
}

}  // namespace

uint32_t kelvo::image::process_in_place(KVImage *image, uint32_t flags, PrintSetting setting) {
  return process(image, flags, setting, true);
}

extern "C" uint32_t getKVImageProcessingForCustom(KVImage *image, uint32_t flags, PrintSetting setting) {
  return process(image, flags, setting, false);
}

extern "C" uint32_t getKVImageProcessingForA4(KVImage *image, PrintSetting setting) {
  return getKVImageProcessingForCustom(image, KVImageAlgoTextImageMixed, setting);
}

extern "C" uint32_t getKVImageProcessingForA4Tattoo(KVImage *image, PrintSetting setting) {
  return getKVImageProcessingForCustom(image, kA4Tattoo, setting);
}
