/* Symbol visibility and C linkage for the kelvo public headers. */
#ifndef KELVO_EXPORT_H
#define KELVO_EXPORT_H

#if defined(__GNUC__)
#define KELVO_API __attribute__((visibility("default")))
#else
#define KELVO_API
#endif

#ifdef __cplusplus
#define KELVO_BEGIN_DECLS extern "C" {
#define KELVO_END_DECLS }
#else
#define KELVO_BEGIN_DECLS
#define KELVO_END_DECLS
#endif

#endif
