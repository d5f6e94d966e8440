// Defaults of the job settings that the PPD may override.
#pragma once

#include <cstdint>

namespace kelvo {

// The zlib band thresholds of TSPL and ZPL (KVAttr NoCompressie and Compressie): a band is sent
// when its bytes are below the first and its zlib bytes below the second.
inline constexpr uint64_t kDefaultNoCompressie = 300000;
inline constexpr uint64_t kDefaultCompressie = 64000;

}  // namespace kelvo
