// Temporary directories, files, PPD fixtures and the log, for every test folder.
#include "support/fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kelvo/filter.h"

namespace kelvo_test {

// Gives tests temporary directories, whole-file reads and writes, generated PPD files, and access
// to the debug log and dump. TempDir owns a directory for its own lifetime, and ScopedLogDir
// builds on it by pointing KELVO_LOG_DIR there and putting the earlier value back afterwards.
// Since the environment is shared by the whole process, ScopedLogDir objects must end in the
// reverse order of their creation. The remaining functions turn log text and bytes into forms that
// are easy to compare or print.
TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-test-XXXXXX";
  // mkdtemp replaces the X characters inside templ itself, so the string holds the real path only
  // after this call.
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failure there and doesn't throw a filesystem_error
  // out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const std::string &private_log_dir() {
  // The lambda runs on the first call only; later calls return the same path and don't set the
  // variable again.
  static const std::string dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-log-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();  // no test may fall back to the system's folder
    setenv("KELVO_LOG_DIR", templ.c_str(), 1);
    return templ;
  }();
  return dir;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const std::string &path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string data_path(const std::string &name) { return std::string(KELVO_SOURCE_DIR) + "/tests/data/" + name; }

std::string make_ppd(const TempDir &dir, const std::vector<std::string> &lines, const std::string &name) {
  std::string text =
      "*PPD-Adobe: \"4.3\"\n"
      "*FormatVersion: \"4.3\"\n"
      "*FileVersion: \"1.0\"\n"
      "*LanguageVersion: English\n"
      "*LanguageEncoding: ISOLatin1\n"
      "*PCFileName: \"TEST.PPD\"\n"
      "*Manufacturer: \"Kelvo\"\n"
      "*Product: \"(Kelvo Test)\"\n"
      "*ModelName: \"Kelvo Test\"\n"
      "*ShortNickName: \"Kelvo Test\"\n"
      "*NickName: \"Kelvo Test\"\n"
      "*PSVersion: \"(3010.000) 0\"\n";
  for (const std::string &line : lines) text += line + "\n";
  const std::string path = dir.file(name);
  write_text(path, text);
  return path;
}

std::string make_ppd(const TempDir &dir, std::initializer_list<std::string> lines, const std::string &name) {
  return make_ppd(dir, std::vector<std::string>(lines), name);
}

ScopedLogDir::ScopedLogDir() {
  // Closing comes before the variable changes, so that a log already open under the old directory
  // isn't carried into this scope.
  closeDebugLog();
  if (const char *old = std::getenv("KELVO_LOG_DIR")) {
    had_old_ = true;
    old_ = old;
  }
  setenv("KELVO_LOG_DIR", dir_.path().c_str(), 1);
}

ScopedLogDir::~ScopedLogDir() {
  // This body runs before dir_ is destroyed, so the files are closed before their directory is
  // removed.
  closeDebugLog();
  if (had_old_)
    setenv("KELVO_LOG_DIR", old_.c_str(), 1);
  else
    unsetenv("KELVO_LOG_DIR");
}

std::string ScopedLogDir::log() const { return read_text(dir_.file("MxxLog.log")); }
std::vector<uint8_t> ScopedLogDir::dump() const { return read_file(dir_.file("MxxSendData.bin")); }

std::vector<std::string> log_messages(const std::string &log_text) {
  // Each entry: "YYYY-MM-DD hh:mm:ss " (20 characters), the message, "\r\n".
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log_text.size()) {
    size_t end = log_text.find("\r\n", at);
    // A last entry without its line end is still returned.
    if (end == std::string::npos) end = log_text.size();
    const std::string entry = log_text.substr(at, end - at);
    // An entry of 26 characters yields its last 6; one shorter than the time stamp is kept whole.
    out.push_back(entry.size() >= 20 ? entry.substr(20) : entry);
    at = end + 2;
  }
  return out;
}

std::string hex_dump(std::span<const uint8_t> bytes, size_t limit) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    // The separator precedes each byte but the first, so byte 32 starts the second line and no
    // line ends in a blank.
    if (i != 0) out += (i % 32 == 0) ? '\n' : ' ';
    out += buf;
  }
  if (bytes.size() > limit) out += " ...";
  return out;
}

std::vector<uint8_t> bytes_of(const std::string &hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Digits are paired across any separators, and an odd last one is dropped: "1B 4" gives only
  // 0x1B.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace kelvo_test
