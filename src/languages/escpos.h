// The ESC/POS job start and end, which the page loop sends around a receipt printer's pages.
#pragma once

#include "kelvo/common.h"

namespace kelvo::lang {

// Initialise, the buzzer (beeper 4) and the drawer kicks (cashDrawer 1, 2 or 3 for both).
void put_escpos_job_start(DynamicArray *array, const JobSettings &settings);
// The drawer kicks (cashDrawer 4, 5 or 6 for both), the cut (cutting 2), the buzzer (beeper 3),
// initialise.
void put_escpos_job_end(DynamicArray *array, const JobSettings &settings);

}  // namespace kelvo::lang
