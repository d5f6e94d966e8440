// Small helpers every test folder may use: temporary directories, files, PPD fixtures, the log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace kelvo_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> read_file(const std::string &path);  // empty when missing
std::string read_text(const std::string &path);           // empty when missing
bool write_file(const std::string &path, std::span<const uint8_t> bytes);
bool write_text(const std::string &path, const std::string &text);

// Path of a file in the source tree's tests/data, e.g. data_path("tspl.ppd").
std::string data_path(const std::string &name);

// Writes a PPD into dir: the header lines every PPD needs, then `lines` as given (one PPD line
// each, e.g. "*DefaultDarkness: 8" or "*KVAttr PrinterModel/Model: \"TSPL\""). Returns its path.
std::string make_ppd(const TempDir &dir, std::initializer_list<std::string> lines,
                     const std::string &name = "test.ppd");
std::string make_ppd(const TempDir &dir, const std::vector<std::string> &lines,
                     const std::string &name = "test.ppd");

// Sets KELVO_LOG_DIR to a directory of this test program's own (made once, under $TMPDIR or
// /tmp), so that the in-process log and dump never reach the system's directory; its path.
const std::string &private_log_dir();

// Sends the in-process log and dump (writeLogString, writeDebugData) to a temporary directory for
// the scope's life; restores KELVO_LOG_DIR and closes both files at the end.
class ScopedLogDir {
 public:
  ScopedLogDir();
  ~ScopedLogDir();
  ScopedLogDir(const ScopedLogDir &) = delete;
  ScopedLogDir &operator=(const ScopedLogDir &) = delete;
  const std::string &path() const { return dir_.path(); }
  std::string log() const;                // the log text so far
  std::vector<uint8_t> dump() const;      // the dump bytes so far

 private:
  TempDir dir_;
  bool had_old_ = false;
  std::string old_;
};

// The log's messages without their time stamps and "\r\n" ends, one entry an element.
std::vector<std::string> log_messages(const std::string &log_text);

// "1b 40 0a ..." for failure messages; at most `limit` bytes, then "...".
std::string hex_dump(std::span<const uint8_t> bytes, size_t limit = 256);
// Bytes from hex text, blanks ignored: bytes_of("1B 40") == {0x1B, 0x40}.
std::vector<uint8_t> bytes_of(const std::string &hex);

}  // namespace kelvo_test
