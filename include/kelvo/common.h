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

/* Growable byte buffer. The record and its data are separate heap blocks. */
typedef struct DynamicArray {
  uint8_t *data;
  int32_t size;
  int32_t capacity;
} DynamicArray;

/* New array with size 0, or NULL when an allocation fails. Release with dynamic_array_free(). */
KELVO_API DynamicArray *dynamic_array_init(int32_t capacity);
/* Appends one byte; a failed growth ends the process with status 1. */
KELVO_API void dynamic_array_push(DynamicArray *array, uint8_t value);
/* Appends count bytes; count <= 0 appends nothing. */
KELVO_API void dynamic_array_push_more_data(DynamicArray *array, const uint8_t *bytes, int64_t count);
/* Releases data and the record; NULL is ignored. */
KELVO_API void dynamic_array_free(DynamicArray *array);

/* Diagnostic log: one time-stamped line a call, ending "\r\n", flushed. -1 when the log cannot be
   opened. The log and dump live in $KELVO_LOG_DIR, else /var/log/cups. */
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
