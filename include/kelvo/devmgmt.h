/* Device management: command builders, download, handshake, reply decoding. Plain C99.

   Ownership: every KVSendPack returned here is the caller's and is released with freeSendPack()
   (kelvo/protocol.h). A builder that rejects its arguments returns the empty pack {NULL, 0}: there
   is nothing to send. Texts are NUL-terminated and only read during the call. Single-threaded use
   only. */
#ifndef KELVO_DEVMGMT_H
#define KELVO_DEVMGMT_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/common.h"
#include "kelvo/protocol.h"

KELVO_BEGIN_DECLS

/* ---- Command builders -------------------------------------------------------------------------
   One frame a command, encrypted when the protocol variant asks for it (getEncryptType()). The
   meaning of each value (buttons, modes, units) is the printer's; values are sent unchanged unless
   a range is given. The print-setting builders of group 5 (speed, darkness, feed, silent mode) are
   in kelvo/protocol.h. */

/* Printer information, power and buttons (group 1). */
KELVO_API KVSendPack getPrinterInfoSystemData(void);
KELVO_API KVSendPack getPrinterInfoProductData(void);
KELVO_API KVSendPack getPrinterInfoMaxPxData(void);
KELVO_API KVSendPack getPrinterInfoSNData(void);
KELVO_API KVSendPack getPrinterInfoNameData(void);
KELVO_API KVSendPack getPrinterInfoHardwareData(void);
KELVO_API KVSendPack getPrinterInfoSoftwareData(void);
KELVO_API KVSendPack getPrinterInfoShutdownTimeData(void);
KELVO_API KVSendPack setPrinterInfoShutdownTimeData(uint16_t time);
KELVO_API KVSendPack getPrinterInfoBatteryData(void);
KELVO_API KVSendPack getPrinterInfoTEMPData(void);
KELVO_API KVSendPack getPrinterInfoStateData(void);
KELVO_API KVSendPack setPrinterInfoResetData(void);
KELVO_API KVSendPack setPrinterInfoSleepData(void);
KELVO_API KVSendPack setPrinterInfoShutdownData(void);
KELVO_API KVSendPack setPrinterInfoRestoreFactorySettingsData(void);
/* Sets the printer's clock. 0 sends the host's local wall-clock time now, counted in seconds since
   1970-01-01 00:00 as if it were UTC (daylight saving included), low 32 bits; any other value is
   sent unchanged. */
KELVO_API KVSendPack setPrinterInfoUTCData(uint32_t seconds);
KELVO_API KVSendPack getPrinterInfoOTAPathData(void);
KELVO_API KVSendPack setPrinterInfoButtonEnableData(uint8_t value1, uint8_t value2, uint8_t value3);
KELVO_API KVSendPack getPrinterInfoButtonEnableData(uint8_t button);
KELVO_API KVSendPack setPrinterInfoButtonData(uint8_t value1, uint8_t value2, uint8_t value3, uint16_t value4);
KELVO_API KVSendPack getPrinterInfoButtonData(uint8_t value1, uint8_t value2, uint8_t value3);

/* Wi-Fi (group 3). The network record carries both texts without terminators; the empty pack
   when a text is NULL or the record does not fit one frame. */
KELVO_API KVSendPack getPrinterWiFiListData(void);
KELVO_API KVSendPack setPrinterWiFiConfigData(const char *ssid, const char *password);
KELVO_API KVSendPack getPrinterWiFiStateData(void);
/* Six ':'-separated fields read as decimal numbers (low 8 bits each; a field starting with a letter
   reads as 0). With fewer than six fields the command goes without address bytes. The empty pack
   for NULL. */
KELVO_API KVSendPack setPrinterWiFiMacData(const char *mac);
KELVO_API KVSendPack getPrinterWiFiFWVersionData(void);
KELVO_API KVSendPack getPrinterWiFiConfigData(void);
KELVO_API KVSendPack getPrinterWiFiInfoData(void);

/* Bluetooth, and one Wi-Fi setting (group 4). */
KELVO_API KVSendPack getPrinterBleNameData(void);
/* At most 32 bytes; the empty pack for a longer name or NULL. */
KELVO_API KVSendPack setPrinterBleNameData(const char *name);
KELVO_API KVSendPack getPrinterBleMacData(void);
KELVO_API KVSendPack getPrinterBlePinCodeData(void);
KELVO_API KVSendPack getPrinterBleUartRateData(void);
KELVO_API KVSendPack getPrinterBleVersionData(void);
KELVO_API KVSendPack getPrinterBleStateData(void);
/* The network record of setPrinterWiFiConfigData, sent over Bluetooth. */
KELVO_API KVSendPack setPrinterWiFiCFGData(const char *ssid, const char *password);

/* Print settings and actions (group 5). */
KELVO_API KVSendPack getPrinterPrintColorSupportData(void);
KELVO_API KVSendPack getPrinterPrintDarknessData(void);
KELVO_API KVSendPack getPrinterPrintSpeedData(void);
KELVO_API KVSendPack setPrinterPrintSelfTestData(void);
KELVO_API KVSendPack setPrinterPrintQRcodeData(uint8_t value);
KELVO_API KVSendPack getPrinterPrintTPHModelData(void);
KELVO_API KVSendPack getPrinterPrintPaperTypeData(void);
/* type 0 to 2; the empty pack otherwise. */
KELVO_API KVSendPack setPrinterPrintPaperTypeData(uint8_t type);
KELVO_API KVSendPack setPrinterPrintLabelLearnData(void);
KELVO_API KVSendPack setPrinterPrintLackPaperLearnData(void);
KELVO_API KVSendPack getPrinterPrintLackPaperData(void);
KELVO_API KVSendPack getPrinterPrintBadSpotDetectionData(void);
KELVO_API KVSendPack getPrinterPrintMileageData(void);
KELVO_API KVSendPack setPrinterPrintClearMileageData(void);
/* action 1 to 3; the empty pack otherwise. */
KELVO_API KVSendPack setPrinterPrintActionData(uint8_t action);
KELVO_API KVSendPack setPrinterPrintFallbackData(uint16_t length);
KELVO_API KVSendPack getPrinterPrintFallbackData(void);
KELVO_API KVSendPack getPrinterPrintADData(void);
KELVO_API KVSendPack getPrinterPrinterBusyStateData(void);
KELVO_API KVSendPack getPrinterPrintManualCuttingAlertData(void);
KELVO_API KVSendPack setPrinterPrintManualCuttingAlertData(uint8_t value);

/* NFC (group 7). */
KELVO_API KVSendPack getPrinterNFCInfoData(void);

/* Custom printing (group 8): per button and click type. */
KELVO_API KVSendPack QD_setPrinterCustomOfflinePrintEnableData(uint8_t enable);
KELVO_API KVSendPack QD_getPrinterCustomOfflinePrintEnableData(void);
KELVO_API KVSendPack QD_setPrinterCustomCustomPrintEnableData(uint8_t button, uint8_t clickType, uint8_t enable);
KELVO_API KVSendPack QD_getPrinterCustomCustomPrintEnableData(uint8_t button, uint8_t clickType);
KELVO_API KVSendPack QD_setPrinterCustomTimeFormatPrintData(uint8_t button, uint8_t clickType, uint8_t accuracy,
                                                            uint8_t separation);
KELVO_API KVSendPack QD_getPrinterCustomTimeFormatPrintData(uint8_t button, uint8_t clickType);
KELVO_API KVSendPack QD_setPrinterCustomTimePrintOffsetData(uint8_t button, uint8_t clickType, uint8_t sign,
                                                            uint32_t offset);
KELVO_API KVSendPack QD_getPrinterCustomTimePrintOffsetData(uint8_t button, uint8_t clickType);

/* ---- Downloads ---------------------------------------------------------------------------------
   A start packet, one data packet per next call (the host sends each after the printer's reply),
   and the end packet, which the next call hands out itself once every byte was sent. Each kind
   keeps one process-wide download: the file download (group 2) and the custom-print download
   (group 8) never touch each other. Packets carry getDownFileOnePackage() bytes each (capped to
   what one frame holds); until a connection has set that size, starts are refused (empty pack) and
   a next call ends the download. Data passed in is copied; the library's copy is released by the
   end packet, by the next start, or by the end builder called directly. */

/* fileType 1 to 3: size bytes of data sent as they are. fileType 4: an image of 4-byte pixels
   (A, R, G, B) getMaxWidthDot_l() dots wide (low 16 bits) and (size / 4) / width rows high, sent
   as packed printer dots; its file length is that of the dots, width * height / 8 bytes. name: at most 256 bytes are sent; NULL or "" names the file "binName"
   ("imageModel" for type 4). startIndex is added to every data packet's position. The empty pack
   for a NULL or empty data block, another type, or an image that cannot be converted (no width, no whole row, more than 65535 rows). */
KELVO_API KVSendPack getStartDownFileData(uint16_t fileType, const char *name, const uint8_t *data, uint32_t size,
                                          uint32_t startIndex);
KELVO_API KVSendPack getDownFileNextPackData(void);
KELVO_API KVSendPack getDownFileEnd(void);

/* image: width x height pixels of 4 bytes (A, R, G, B), sent as width * height / 8 bytes of packed
   printer dots for the button and click type. The empty pack for NULL, a size of 0 or above 65535,
   or a failed conversion. */
KELVO_API KVSendPack QD_getStartDownCustomPrintData(uint8_t button, uint8_t clickType, const uint8_t *image,
                                                    uint32_t width, uint32_t height);
KELVO_API KVSendPack QD_getDownCustomPrintNextPackData(void);
KELVO_API KVSendPack QD_getDownCustomPrintEndPackData(void);

KELVO_END_DECLS

#endif
