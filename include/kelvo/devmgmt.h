/* Device management: command builders, download, handshake, reply decoding. Plain C99. */
#ifndef KELVO_DEVMGMT_H
#define KELVO_DEVMGMT_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/common.h"

KELVO_BEGIN_DECLS

KELVO_END_DECLS

#endif
