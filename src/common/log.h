// The filter's side of the diagnostic log.
#pragma once

namespace kelvo {

// The filter writes its log and dump (to $KELVO_LOG_DIR, else /var/log/cups) from its first line
// on. Within a host application the library writes them only after InitLogData or InitHexData,
// or when $KELVO_LOG_DIR names a folder.
void request_log();

}  // namespace kelvo
