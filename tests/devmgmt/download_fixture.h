// Shared by the download tests: no download left running between tests.
#pragma once

#include "kelvo/devmgmt.h"

namespace kelvo::test {

// Ends both downloads, releasing their copies.
inline void end_downloads() {
  freeSendPack(getDownFileEnd());
  freeSendPack(QD_getDownCustomPrintEndPackData());
}

}  // namespace kelvo::test
