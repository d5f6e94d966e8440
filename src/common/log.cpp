// The diagnostic log and the send-data dump, kept beside each other in one directory.
#include <sys/utsname.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/c_boundary.h"
#include "common/log.h"
#include "kelvo/common.h"

namespace {

// Written only here: opened on first use, closed by closeDebugLog().
FILE *pLogFile = nullptr;
FILE *pHexFile = nullptr;
// Set by the filter (request_log) or by an application calling InitLogData or InitHexData. Until
// then, and without $KELVO_LOG_DIR, the library writes no file into its host's folders.
bool g_log_requested = false;

bool log_wanted() {
  const char *dir = std::getenv("KELVO_LOG_DIR");
  return g_log_requested || (dir != nullptr && *dir != '\0');
}

constexpr int32_t kPlatformCode = 3;
constexpr const char *kPlatformName = "macOS";

// $KELVO_LOG_DIR moves both files; CUPS's log directory otherwise.
std::string log_path(const char *name) {
  const char *dir = std::getenv("KELVO_LOG_DIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/var/log/cups";
  if (path.back() != '/') path += '/';
  return path + name;
}

// Both open afresh ("w+"); a path that cannot be built (no memory) opens nothing.
FILE *open_log() {
  pLogFile = kelvo::guarded<FILE *>(nullptr, [] { return std::fopen(log_path("MxxLog.log").c_str(), "w+"); });
  return pLogFile;
}

FILE *open_dump() {
  pHexFile = kelvo::guarded<FILE *>(nullptr, [] { return std::fopen(log_path("MxxSendData.bin").c_str(), "w+"); });
  return pHexFile;
}

}  // namespace

namespace kelvo {

void request_log() { g_log_requested = true; }

}  // namespace kelvo

extern "C" FILE *InitLogData(void) {
  g_log_requested = true;
  return open_log();
}

extern "C" FILE *InitHexData(void) {
  g_log_requested = true;
  return open_dump();
}

extern "C" int32_t writeLogString(const char *format, ...) {
  if (pLogFile == nullptr && (!log_wanted() || open_log() == nullptr)) return -1;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::fprintf(pLogFile, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
               local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(pLogFile, format, args);
  va_end(args);
  std::fputs("\r\n", pLogFile);
  std::fflush(pLogFile);
  return written;
}

extern "C" void pwriteHex(const uint8_t *bytes, uint64_t count) {
  if (pHexFile == nullptr && (!log_wanted() || open_dump() == nullptr)) return;
  if (count > 0) std::fwrite(bytes, 1, count, pHexFile);
  std::fflush(pHexFile);
}

extern "C" void writeDebugData(const uint8_t *bytes, uint64_t count) {
  if (bytes == nullptr) return;
  pwriteHex(bytes, count);
}

extern "C" void closeDebugLog(void) {
  if (pHexFile != nullptr) std::fclose(pHexFile);
  pHexFile = nullptr;
  if (pLogFile != nullptr) std::fclose(pLogFile);
  pLogFile = nullptr;
}

extern "C" int32_t detect_os(void) { return kPlatformCode; }

extern "C" const char *get_operating_system(void) { return kPlatformName; }

extern "C" void kvPrintf(const char *format, ...) {
  if (detect_os() == 3 || detect_os() == 4) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

extern "C" void get_system_details(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  struct utsname name {};
  if (uname(&name) == 0) {
    std::snprintf(buffer, size, "%s (%s %s)", get_operating_system(), name.sysname, name.release);
  } else {
    std::snprintf(buffer, size, "%s", get_operating_system());
  }
}

extern "C" void get_os_details(char *buffer, size_t size) { get_system_details(buffer, size); }

extern "C" void init_library(void) {
  char description[256];
  get_system_details(description, sizeof description);
  kvPrintf("Initializing library on %s\n", description);
}
