/* Image record, settings and the grey-to-dot conversions. Plain C99. */
#ifndef KELVO_IMAGE_H
#define KELVO_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/filter.h"

KELVO_BEGIN_DECLS

KELVO_END_DECLS

#endif
