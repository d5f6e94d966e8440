/* The filter: the printer model selector, the job settings from the PPD and the job options, and
   the page loop. Plain C99; needs CUPS (the job record, buffer and log are in kelvo/common.h). */
#ifndef KELVO_FILTER_H
#define KELVO_FILTER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <cups/cups.h>
#include "kelvo/common.h"
#include "kelvo/export.h"

KELVO_BEGIN_DECLS

/* Printer model and command language of this process; 1 until a PPD says otherwise.
   Below 160 the portable models (0 LM20, 1 M20, 2 M30, 3 M21, 4 M22, 5 M31), 161 TSPL, 162 ZPL,
   163 CPCL, 164 ESC/POS, 191 ZPL with a "^^XX" line first, 193 two-colour TSPL. */
KELVO_API extern uint32_t devType;

/* Fills the job's settings: argv[1..4] (job-id, user, title, copies; user and title point into
   argv), then the PPD named by $PPD (set_pstops_with_ppd), then the job options, which override
   the PPD's defaults. argv holds at least five entries. */
KELVO_API void set_pstops_options(JobSettings *settings, char **argv, int num_options, cups_option_t *options);
/* Reads the PPD named by $PPD into settings and devType; leaves both alone when it cannot be
   opened. */
KELVO_API void set_pstops_with_ppd(JobSettings *settings);

/* The page loop: writes the job start, every page of the CUPS raster `input` converted by the
   model's generator, and the job end to standard output. Returns 0 for a job that went through
   (or was cancelled by SIGTERM after its last whole page), 1 when a page was refused (bad header,
   no memory) or the output could not be written; the reason is on standard error. */
KELVO_API int print_bitmap(JobSettings *settings, cups_file_t *input);
/* ESC/POS job start (initialise, buzzer, drawer kick) and job end (drawer kick, cut, buzzer,
   initialise), written only when devType is 164. */
KELVO_API void setupJobStart(JobSettings *settings);
KELVO_API void setupJobEnd(JobSettings *settings);
/* Keeps the left maxWidthMM millimetres (at settings->resolution, rounded up to 8 pixels) of a
   one-byte-a-pixel page whose rows are *width bytes apart; the rows become contiguous at the new
   *width. Nothing happens for maxWidthMM <= 0, a page already narrow enough, or no memory. */
KELVO_API void subImageLessthenMaxPrintWidthMM(uint8_t *page, int64_t *width, int64_t height,
                                               JobSettings *settings);

KELVO_END_DECLS

#endif
