/* Raster page to 1-bit rows and the text command-language generators. Plain C99. */
#ifndef KELVO_LANGUAGES_H
#define KELVO_LANGUAGES_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/filter.h"

KELVO_BEGIN_DECLS

KELVO_END_DECLS

#endif
