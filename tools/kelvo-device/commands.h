// The tool's commands: each checks its arguments before anything is sent, then runs against a
// connected session.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace kelvo_device {

struct Options {
  bool text = false;      // --format text
  bool yes = false;       // --yes
  bool invert = false;    // --invert
  unsigned algorithm = 0; // --algorithm
  unsigned rotation = 0;  // --rotate
  unsigned file_type = 0; // --type (0: not given)
  std::string name;       // --name
  unsigned height = 100;  // --height of the density pattern
  unsigned count = 0;     // --count of monitor (0: until interrupted)
};

struct Context {
  Session &session;
  const Options &options;
  Reply connection;
};

using Runner = std::function<int(Context &)>;

// The runner of a command line (command and its arguments), or an empty runner with `error` set.
Runner prepare_command(const std::vector<std::string> &words, const Options &options, std::string &error);

// Writes one answer to standard output, as the library's JSON or as "key: value" lines.
void print_answer(const std::string &json, bool text);

// The list of get/set keys for the usage text.
std::string key_list();

}  // namespace kelvo_device
