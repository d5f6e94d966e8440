// The filter as CUPS runs it: a child process with pipes on its standard streams.
#include "support/filter_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "support/fixtures.h"

// Runs a program through fork and execve with three pipes on its standard streams, and gathers its
// output, exit status, log and dump into one FilterResult. The short run_filter and run_command
// only fill a FilterRun and hand it to the main run_filter. That one builds arguments and
// environment before the fork, then serves all three pipes from a single poll loop, so neither
// process can stall on a full pipe while the other waits. The log and dump are read only after the
// child has been reaped. SIGPIPE is ignored for the whole process while the loop runs, then
// restored.
extern char **environ;

namespace kelvo_test {
namespace {

// The parent's environment without the variables a run sets itself.
std::vector<std::string> child_env(const FilterRun &run, const std::string &log_dir) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("PPD=", 0) == 0 || entry.rfind("KELVO_LOG_DIR=", 0) == 0) continue;
    // The "=" is part of the comparison, so overriding FOO drops "FOO=1" but keeps "FOOBAR=1".
    const bool overridden = std::any_of(run.env.begin(), run.env.end(),
                                        [&](const auto &var) { return entry.rfind(var.first + "=", 0) == 0; });
    if (!overridden) env.push_back(entry);
  }
  if (run.ppd) env.push_back("PPD=" + *run.ppd);
  env.push_back("KELVO_LOG_DIR=" + log_dir);
  for (const auto &[name, value] : run.env) env.push_back(name + "=" + value);
  return env;
}

// After POLLOUT a blocking write could still wait when more bytes are left than the pipe has room
// for, and the loop would then stop draining the child's output.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::vector<std::string> job_args(const std::string &options, const std::string &copies) {
  return {"1", "tester", "test job", copies, options};
}

FilterResult run_filter(const std::vector<std::string> &args, const std::string &ppd,
                        const std::vector<uint8_t> &input) {
  FilterRun run;
  run.args = args;
  if (!ppd.empty()) run.ppd = ppd;
  run.input = input;
  return run_filter(run);
}

FilterResult run_command(const std::string &program, const std::vector<std::string> &args,
                         const std::vector<uint8_t> &input,
                         const std::vector<std::pair<std::string, std::string>> &env) {
  FilterRun run;
  run.program = program;
  run.argv0 = program;
  run.args = args;
  run.input = input;
  run.env = env;
  // The child gets its log directory from `env`, so log_dir must name the same one, or run_filter
  // would look for the log in a fresh directory.
  for (const auto &[name, value] : env)
    if (name == "KELVO_LOG_DIR") run.log_dir = value;
  return run_filter(run);
}

FilterResult run_filter(const FilterRun &run) {
  FilterResult result;
  std::optional<TempDir> own_dir;
  std::string log_dir = run.log_dir;
  if (log_dir.empty()) {
    own_dir.emplace();
    log_dir = own_dir->path();
  }

  std::vector<std::string> argv_s{run.argv0};
  argv_s.insert(argv_s.end(), run.args.begin(), run.args.end());
  std::vector<char *> argv;
  // argv and envp point into the strings of argv_s and env_s, which must stay unchanged until
  // execve.
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_env(run, log_dir);
  std::vector<char *> envp;
  for (std::string &e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC removes the original pipe ends at execve, while the dup2 copies stay open. Otherwise
  // the child would hold the writing end of its own standard input and never see its end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    return result;
  int out_file = -1;
  if (!run.stdout_path.empty()) out_file = ::open(run.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_file >= 0 ? out_file : out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    signal(SIGPIPE, SIG_DFL);
    if (run.address_space_limit != 0) {
      const rlimit limit{run.address_space_limit, run.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    execve(run.program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent.
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (out_file >= 0) ::close(out_file);
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }

  // The parent must survive writing to a filter that stopped reading.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);

  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  if (run.close_stdout) {
    ::close(out_fd);
    out_fd = -1;
  }
  set_nonblocking(in_fd);
  size_t written = 0;
  // With nothing to write no input slot is ever polled, so the end of input has to be delivered
  // here.
  if (run.input.empty() && !run.hold_stdin) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.timeout_ms);
  int status = 0;
  bool exited = false;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0 || (in_fd >= 0 && !exited)) {
    pollfd fds[3];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    // A slot stays -1 when its pipe isn't polled: once input is written, output takes slot 0 and
    // error slot 1. Polling an input pipe with nothing left to send would return at once and spin
    // the loop.
    if (in_fd >= 0 && written < run.input.size()) fds[in_slot = n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[out_slot = n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[err_slot = n++] = {err_fd, POLLIN, 0};
    const int wait_ms = 50;
    const int ready = n > 0 ? poll(fds, static_cast<nfds_t>(n), wait_ms) : (usleep(wait_ms * 1000), 0);
    if (ready < 0 && errno != EINTR) break;
    bool got_output = false;
    if (in_slot >= 0 && (fds[in_slot].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in_fd, run.input.data() + written, run.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = run.input.size();  // reader gone
      if (written == run.input.size() && !run.hold_stdin) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    if (out_slot >= 0 && (fds[out_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t r = ::read(out_fd, buf, sizeof buf);
      if (r > 0) {
        result.out.insert(result.out.end(), buf, buf + r);
        got_output = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(out_fd);
        out_fd = -1;
      }
    }
    if (err_slot >= 0 && (fds[err_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t r = ::read(err_fd, buf, sizeof buf);
      if (r > 0) {
        result.err.append(buf, static_cast<size_t>(r));
        got_output = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(err_fd);
        err_fd = -1;
      }
    }
    if (got_output && run.on_output) run.on_output(pid, result);
    // The exit alone doesn't end the loop, because the pipes may still hold output; reading goes
    // on until both report their end. The flag also prevents a second waitpid for a reaped child.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (exited && in_fd >= 0 && written >= run.input.size()) {
      ::close(in_fd);
      in_fd = -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
  }
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) ::close(fd);
  if (!exited) waitpid(pid, &status, 0);
  sigaction(SIGPIPE, &old, nullptr);

  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.log = read_text(log_dir + "/MxxLog.log");
  result.dump = read_file(log_dir + "/MxxSendData.bin");
  return result;
}

}  // namespace kelvo_test
