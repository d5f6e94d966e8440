// The dispatch: which generator writes the pages of which printer model, by the model's command
// language.
#include "filter/generators.h"

#include "kelvo/languages.h"
#include "kelvo/protocol.h"
#include "protocol/print_job.h"

namespace kelvo::filter {
namespace {

using enum kelvo::Language;

// One line a command language. A language without a line here prints nothing.
const GeneratorEntry kGenerators[] = {
    {Protocol, [](const PageInput &p) { return getKVProtocolPrintData(p.page, p.width, p.height, p.settings, p.dev_type); },
     [](const PageInput &p) { return kelvo::protocol::page_problem(p.dev_type, p.width, p.height); }},
    {Tspl, [](const PageInput &p) { return getTSPLPrintData(p.page, p.width, p.height, p.settings); }},
    {Zpl, [](const PageInput &p) { return getZPLPrintData(p.page, p.width, p.height, p.settings); }},
    {Cpcl, [](const PageInput &p) { return getCPCLPrintData(p.page, p.width, p.height, p.settings); }},
    {EscPos, [](const PageInput &p) { return getESCPrintData(p.page, p.width, p.height, p.settings); }},
    {HxZpl, [](const PageInput &p) { return getHXZPLPrintData(p.page, p.width, p.height, p.settings); }},
    {TwoColorTspl, [](const PageInput &p) {
       return getTSPLTwoColorPrintData(p.page, p.bytes_per_line, p.width, p.height, p.settings); }},
};

}  // namespace

const GeneratorEntry *find_generator(uint32_t dev_type) {
  const Model *model = find_model(dev_type);
  // A number of the portable range without a model goes to the protocol job, which refuses it.
  const Language language = model != nullptr ? model->language : Protocol;
  if (model == nullptr && !speaks_protocol(dev_type)) return nullptr;
  for (const GeneratorEntry &entry : kGenerators)
    if (entry.language == language) return &entry;
  return nullptr;
}

}  // namespace kelvo::filter
