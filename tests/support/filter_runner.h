// Runs the built rastertokelvo exactly as CUPS does: argv[0] "rastertokelvo" and the job's five or
// six arguments, PPD in the environment, the raster on standard input (or a file argument), and
// KELVO_LOG_DIR pointing at a temporary directory. fork/exec, no shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_test {

struct FilterResult {
  int exit_status = -1;   // the exit status, or -1 when a signal ended the filter
  int term_signal = 0;    // the signal that ended it, 0 when it exited
  std::vector<uint8_t> out;  // standard output, byte for byte
  std::string err;           // standard error
  std::string log;           // MxxLog.log
  std::vector<uint8_t> dump; // MxxSendData.bin
  bool timed_out = false;    // killed after FilterRun::timeout_ms
};

struct FilterRun {
  std::vector<std::string> args;   // argv[1..]: job-id user title copies options [file]
  std::optional<std::string> ppd;  // PPD=...; nullopt leaves PPD unset
  std::vector<uint8_t> input;      // written to standard input
  std::vector<std::pair<std::string, std::string>> env;  // extra environment
  std::string log_dir;             // KELVO_LOG_DIR; empty: a fresh temporary directory
  std::string program = KELVO_FILTER;
  std::string argv0 = "rastertokelvo";  // as CUPS names the filter
  bool hold_stdin = false;         // keep standard input open after `input` until the filter ends
  bool close_stdout = false;       // close the reading end of standard output at once (broken pipe)
  std::string stdout_path;         // send standard output to this file instead (e.g. "/dev/full")
  uint64_t address_space_limit = 0;  // RLIMIT_AS of the filter in bytes; 0: none (not under ASan)
  int timeout_ms = 60000;
  // Called whenever output arrives, with the filter's pid and what came so far (log not yet read);
  // may for instance kill(pid, SIGTERM).
  std::function<void(pid_t pid, const FilterResult &so_far)> on_output;
};

FilterResult run_filter(const FilterRun &run);
// The common case: arguments, PPD path (empty: unset) and standard input.
FilterResult run_filter(const std::vector<std::string> &args, const std::string &ppd,
                        const std::vector<uint8_t> &input = {});

// Any other program through the same runner (no shell): standard output and error, exit status;
// PPD unset, KELVO_LOG_DIR a fresh directory unless `env` sets it.
FilterResult run_command(const std::string &program, const std::vector<std::string> &args,
                         const std::vector<uint8_t> &input = {},
                         const std::vector<std::pair<std::string, std::string>> &env = {});

// The five arguments CUPS passes before the optional file: job-id 1, user, title, copies 1, options.
std::vector<std::string> job_args(const std::string &options = "", const std::string &copies = "1");

}  // namespace kelvo_test
