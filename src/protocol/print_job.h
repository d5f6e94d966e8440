// The protocol print job's page checks, for the page loop: which pages a portable model can fit.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::protocol {

// Empty when the portable model devType can print a width x height grey page; otherwise the reason
// it cannot, naming the model and its limit (no model entry, a page shorter or narrower than the
// model's margins).
std::string page_problem(uint32_t devType, int64_t width, int64_t height);

}  // namespace kelvo::protocol
