// The model table.
#include "common/models.h"

#include <cstring>
#include <iterator>

namespace kelvo {
namespace {

using enum Language;

// Keeps the driver's fixed table of printer models and answers lookups by model number or PPD name
// with a linear search. Results point into the table itself, so they stay valid for the whole run
// and are not freed by the caller. The table is checked against the number-range rules while
// compiling, so a row that disagrees with them stops the build.
constexpr PortableModel kLM20{variant::kPrintJob, 8192, Zoom::LM20, "1,10"};
constexpr PortableModel kM20{variant::kPrintJob, 2048, Zoom::M20, "1,28"};
constexpr PortableModel kM30{variant::kPrintJob, 4096, Zoom::M30, "1,14"};
constexpr PortableModel kM21{variant::kPrintJob, 8192, Zoom::M21, "1,28"};
constexpr PortableModel kM22{variant::kPrintJob, 4096, Zoom::M22, "1,36"};
constexpr PortableModel kM31{variant::kPrintJob, 4096, Zoom::M31, "1,14"};

constexpr Model kModels[] = {
    {model::kLM20, "LM20", Protocol, PageLayout::Grey, &kLM20},
    {model::kM20, "M20", Protocol, PageLayout::Grey, &kM20},
    {model::kM30, "M30", Protocol, PageLayout::Grey, &kM30},
    {model::kM21, "M21", Protocol, PageLayout::Grey, &kM21},
    {model::kM22, "M22", Protocol, PageLayout::Grey, &kM22},
    {model::kM31, "M31", Protocol, PageLayout::Grey, &kM31},
    {model::kTspl, "TSPL", Tspl, PageLayout::Grey, nullptr},
    {model::kZpl, "ZPL", Zpl, PageLayout::Grey, nullptr},
    {model::kCpcl, "CPCL", Cpcl, PageLayout::Grey, nullptr},
    {model::kEscPos, "ESC", EscPos, PageLayout::Grey, nullptr},
    {model::kHxZpl, "KV_HX_ZPL", HxZpl, PageLayout::Grey, nullptr},
    {model::kTwoColorTspl, "Two_Color_TSPL", TwoColorTspl, PageLayout::Rgba, nullptr},
};

// The table agrees with the range rules.
constexpr bool consistent() {
  // Three rules are tested for each row. For example, number 193 is not below 192, so its row must
  // say Rgba, and not below 160, so it needs a null portable and a language other than Protocol.
  for (const Model &m : kModels)
    if (m.layout != layout_for(m.dev_type) || (m.portable != nullptr) != speaks_protocol(m.dev_type) ||
        (m.language == Protocol) != speaks_protocol(m.dev_type))
      return false;
  return true;
}
static_assert(consistent());

}  // namespace

std::span<const Model> models() { return kModels; }

const Model *find_model(uint32_t dev_type) {
  for (const Model &m : kModels)
    if (m.dev_type == dev_type) return &m;
  return nullptr;
}

const Model *find_model(const char *ppd_name) {
  // strcmp may not be given null, so a missing name counts as unknown.
  if (ppd_name == nullptr) return nullptr;
  for (const Model &m : kModels)
    if (std::strcmp(m.ppd_name, ppd_name) == 0) return &m;
  return nullptr;
}

}  // namespace kelvo
