/* What every part of the library shares, without CUPS: the job record, the growable output buffer
   and the diagnostic log. Plain C99. */
#ifndef KELVO_COMMON_H
#define KELVO_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include "kelvo/export.h"

KELVO_BEGIN_DECLS

/* Per-job settings: filled from the PPD, then the job options; four fields completed per page. */
typedef struct JobSettings {
  int32_t jobId;
  char *user;  /* the filter's own argument, not a copy */
  char *title; /* the filter's own argument, not a copy */
  int32_t copies;
  int32_t pageWidthMM;
  int32_t pageHeightMM;
  int16_t darkness;
  int16_t printSpeed;
  int16_t horizontal; /* left offset, dots */
  int16_t vertical;   /* top offset, dots */
  int32_t mediaTracking; /* 0 continuous, 1 gap, 2 black mark */
  int16_t printMode;
  int16_t colourDarkness;
  int16_t isCompressie;
  int32_t resolution; /* dpi */
  int32_t maxWidthMM; /* 0 or less: no limit */
  uint64_t noCompressie;
  uint64_t compressie;
  int16_t silentPrint;
  int32_t cashDrawer;
  int32_t blankSpace;
  int32_t feedDist;
  int32_t cutting;
  int32_t beeper;
  int32_t colorPrintModel;
} JobSettings;

/* Fills settings for a page of width x height dots at resolution dpi (203 when 0 or less) as the
   filter does when the PPD sets nothing: copies 1, maxWidthMM -1 (no width limit), noCompressie
   300000, compressie 64000, the resolution, pageWidthMM and pageHeightMM to the nearest
   millimetre, every other field 0 (user and title NULL). Set darkness, speed, print mode and the
   other fields the printer needs afterwards. NULL settings are ignored. */
KELVO_API void initJobSettings(JobSettings *settings, int64_t width, int64_t height, int32_t resolution);

/* Growable byte buffer. The record and its data are separate heap blocks. */
typedef struct DynamicArray {
  uint8_t *data;
  int32_t size;
  int32_t capacity;
} DynamicArray;

/* New array with size 0, or NULL when an allocation fails. Release with dynamic_array_free(). */
KELVO_API DynamicArray *dynamic_array_init(int32_t capacity);
/* Appends one byte, doubling the capacity when the array is full. When the array cannot grow
   (no memory, or beyond INT32_MAX bytes) it stays as it was: size tells whether the byte went in.
   The library never ends its host process. */
KELVO_API void dynamic_array_push(DynamicArray *array, uint8_t value);
/* Appends count bytes, or none of them when the array cannot grow to hold them all; count <= 0
   appends nothing. */
KELVO_API void dynamic_array_push_more_data(DynamicArray *array, const uint8_t *bytes, int64_t count);
/* Releases data and the record; NULL is ignored. */
KELVO_API void dynamic_array_free(DynamicArray *array);

/* Diagnostic log: one time-stamped line a call, ending "\r\n", flushed. -1 when the log is not
   open. The log and dump live in $KELVO_LOG_DIR, else /var/log/cups. The filter writes them; in
   a host application they are written only once it calls InitLogData() or InitHexData() (which
   open them afresh), or when $KELVO_LOG_DIR names a folder: otherwise the log calls do nothing. */
KELVO_API int32_t writeLogString(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
KELVO_API FILE *InitLogData(void);
KELVO_API FILE *InitHexData(void);
/* Appends bytes to the send-data dump; NULL bytes do nothing. */
KELVO_API void writeDebugData(const uint8_t *bytes, uint64_t count);
KELVO_API void pwriteHex(const uint8_t *bytes, uint64_t count);
KELVO_API void closeDebugLog(void);
/* Console print; silent on this platform. */
KELVO_API void kvPrintf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
KELVO_API int32_t detect_os(void);
KELVO_API void get_system_details(char *buffer, size_t size);
KELVO_API void get_os_details(char *buffer, size_t size);
KELVO_API const char *get_operating_system(void);
KELVO_API void init_library(void);

KELVO_END_DECLS

#endif
