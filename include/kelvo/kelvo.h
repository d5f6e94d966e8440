/* kelvo: the host library of the kelvo thermal printers. One header for everything. */
#ifndef KELVO_KELVO_H
#define KELVO_KELVO_H

#include "kelvo/common.h"
#include "kelvo/filter.h"
#include "kelvo/image.h"
#include "kelvo/languages.h"
#include "kelvo/protocol.h"
#include "kelvo/devmgmt.h"

#endif
