/* Packet protocol: frames, ciphers, setting commands, image transfer, Huffman codec. Plain C99. */
#ifndef KELVO_PROTOCOL_H
#define KELVO_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/filter.h"

KELVO_BEGIN_DECLS

KELVO_END_DECLS

#endif
