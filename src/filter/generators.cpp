// The dispatch table: which generator writes the pages of which printer model.
#include "filter/generators.h"

#include "kelvo/languages.h"
#include "kelvo/protocol.h"
#include "protocol/print_job.h"

namespace kelvo::filter {
namespace {

// One line a generator, before the end marker. A model without a line here prints nothing.
// Examples:
//   {162, 162, [](const PageInput &p) { return getZPLPrintData(p.page, p.width, p.height, p.settings); }},
//   {193, 193, [](const PageInput &p) {
//      return getTSPLTwoColorPrintData(p.page, p.bytes_per_line, p.width, p.height, p.settings); }},
const GeneratorEntry kGenerators[] = {
    {0, 159, [](const PageInput &p) { return getKVProtocolPrintData(p.page, p.width, p.height, p.settings, p.dev_type); },
     [](const PageInput &p) { return kelvo::protocol::page_problem(p.dev_type, p.width, p.height); }},
    {161, 161, [](const PageInput &p) { return getTSPLPrintData(p.page, p.width, p.height, p.settings); }},
    {162, 162, [](const PageInput &p) { return getZPLPrintData(p.page, p.width, p.height, p.settings); }},
    {163, 163, [](const PageInput &p) { return getCPCLPrintData(p.page, p.width, p.height, p.settings); }},
    {164, 164, [](const PageInput &p) { return getESCPrintData(p.page, p.width, p.height, p.settings); }},
    {191, 191, [](const PageInput &p) { return getHXZPLPrintData(p.page, p.width, p.height, p.settings); }},
    {193, 193, [](const PageInput &p) {
       return getTSPLTwoColorPrintData(p.page, p.bytes_per_line, p.width, p.height, p.settings); }},
    {0, 0, nullptr},  // end of table
};

}  // namespace

PageLayout layout_for(uint32_t dev_type) { return dev_type >= 192 ? PageLayout::Rgba : PageLayout::Grey; }

const GeneratorEntry *find_generator(uint32_t dev_type) {
  for (const GeneratorEntry *entry = kGenerators; entry->generate != nullptr; ++entry)
    if (dev_type >= entry->first && dev_type <= entry->last) return entry;
  return nullptr;
}

}  // namespace kelvo::filter
