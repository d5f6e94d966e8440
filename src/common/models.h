// The printer models: one table of what the driver knows about each model, and the named model
// numbers (devType values) and protocol variants (ODM types) used instead of bare numbers.
#pragma once

#include <cstdint>
#include <span>

namespace kelvo {

// Model numbers, the values of devType.
namespace model {
inline constexpr uint32_t kLM20 = 0;
inline constexpr uint32_t kM20 = 1;
inline constexpr uint32_t kM30 = 2;
inline constexpr uint32_t kM21 = 3;
inline constexpr uint32_t kM22 = 4;
inline constexpr uint32_t kM31 = 5;
inline constexpr uint32_t kTspl = 161;
inline constexpr uint32_t kZpl = 162;
inline constexpr uint32_t kCpcl = 163;
inline constexpr uint32_t kEscPos = 164;
inline constexpr uint32_t kHxZpl = 191;
inline constexpr uint32_t kTwoColorTspl = 193;
// Model number ranges. Below kTextModels the packet protocol's portable models; from kRgbaModels
// on, models whose pages are R, G, B, A.
inline constexpr uint32_t kTextModels = 160;
inline constexpr uint32_t kRgbaModels = 192;
}  // namespace model

// Protocol variants (ODM types), the values of ODMPrinterType. kEncrypted frames are AES-encrypted
// and carry no prefix; kAltSeed frames use the second CRC seed.
namespace variant {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t k27 = 27;
inline constexpr uint32_t kPrintJob = 28;  // the variant of the filter's print job
inline constexpr uint32_t k30 = 30;
inline constexpr uint32_t kAltSeed = 31;
inline constexpr uint32_t kEncrypted = 163;
}  // namespace variant

enum class Language { Protocol, Tspl, Zpl, HxZpl, Cpcl, EscPos, TwoColorTspl };
enum class PageLayout { Grey, Rgba };

// How the protocol print job fits a page to a portable model's print head (one zoom function a
// model).
enum class Zoom { LM20, M20, M30, M21, M22, M31 };

// What the protocol print job needs of a portable model.
struct PortableModel {
  uint32_t variant;       // ODM type set for the job
  uint32_t package_size;  // largest frame, setMaxDataLengthOnePackage
  Zoom zoom;
  const char *feed_text;  // setPrinterPrintFeedData after the page
};

struct Model {
  uint32_t dev_type;
  const char *ppd_name;  // value of the PPD's "KVAttr PrinterModel"
  Language language;
  PageLayout layout;
  const PortableModel *portable;  // null for the text-language models
};

// Every model, in model-number order.
std::span<const Model> models();
// The model of a number, or null for a number without a model.
const Model *find_model(uint32_t dev_type);
// The model of a PPD name (exact, case-sensitive), or null.
const Model *find_model(const char *ppd_name);

// Rules by model number range; they hold for numbers without a model too.
// The page layout the generators of the number expect.
constexpr PageLayout layout_for(uint32_t dev_type) {
  return dev_type >= model::kRgbaModels ? PageLayout::Rgba : PageLayout::Grey;
}
// A portable model, whose frames need the protocol configuration.
constexpr bool speaks_protocol(uint32_t dev_type) { return dev_type < model::kTextModels; }
// A text-language model, whose pages the PPD's width limit applies to.
constexpr bool has_width_limit(uint32_t dev_type) { return dev_type > model::kTextModels; }
// The print mode that "5" (the model's own choice) stands for.
constexpr int16_t model_print_mode(uint32_t dev_type) {
  return dev_type >= model::kTextModels ? 6 : dev_type == model::kM22 ? 11 : 9;
}

}  // namespace kelvo
