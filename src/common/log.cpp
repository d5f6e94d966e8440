// The diagnostic log and the send-data dump, kept beside each other in one directory.
//
// Each job replaces the files: whatever stands at a name is unlinked and a new regular file is
// created in its place (never through a symbolic link, mode 0600). A job that finds another job
// holding the directory's lock file (MxxLog.lock) writes files of its own beside them instead,
// named after its queue ($PRINTER) or, without one, its process: concurrent jobs never share a file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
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

// The lock that gives this job the documented names: held from the first file opened until
// closeDebugLog (-1 before it is taken; -2 when another job holds it).
int g_lock = -1;

// $KELVO_LOG_DIR moves both files; CUPS's log directory otherwise.
std::string log_dir() {
  const char *dir = std::getenv("KELVO_LOG_DIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/var/log/cups";
  if (path.back() != '/') path += '/';
  return path;
}

// Opens (creating) a regular file without following a link; -1 otherwise.
int open_regular(const std::string &path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool holds_lock() {
  if (g_lock == -1) {
    const int fd = open_regular(log_dir() + "MxxLog.lock", O_RDWR | O_CREAT);
    if (fd < 0) return false;  // no directory yet: no file either, tried again next time
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g_lock = fd;
    } else {
      ::close(fd);
      g_lock = -2;
    }
  }
  return g_lock >= 0;
}

// Queue name or process number for a job's own file names: letters, digits, '-', '_' and '.' kept.
std::string job_tag() {
  const char *queue = std::getenv("PRINTER");
  std::string tag;
  if (queue != nullptr)
    for (const char *p = queue; *p != '\0' && tag.size() < 64; ++p)
      tag += std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '_' || *p == '.' ? *p : '_';
  if (tag.empty() || tag.find_first_not_of('.') == std::string::npos) tag = "pid" + std::to_string(getpid());
  return tag;
}

// The job's file `stem` + `extension`: unlinked and created anew as a regular file of mode 0600.
FILE *open_fresh(const char *stem, const char *extension) {
  const std::string path = log_dir() + stem + (holds_lock() ? "" : "-" + job_tag()) + extension;
  ::unlink(path.c_str());  // an old log, or a link or FIFO planted there
  const int fd = open_regular(path, O_RDWR | O_CREAT | O_EXCL);
  if (fd < 0) return nullptr;
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE *file = fdopen(fd, "w+");
  if (file == nullptr) ::close(fd);
  return file;
}

// Both open afresh; a path that cannot be built (no memory) opens nothing.
FILE *open_log() {
  pLogFile = kelvo::guarded<FILE *>(nullptr, [] { return open_fresh("MxxLog", ".log"); });
  return pLogFile;
}

FILE *open_dump() {
  pHexFile = kelvo::guarded<FILE *>(nullptr, [] { return open_fresh("MxxSendData", ".bin"); });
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
  if (g_lock >= 0) ::close(g_lock);
  g_lock = -1;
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
