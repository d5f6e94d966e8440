// kelvo-printer-app: every kelvo model as an IPP Everywhere printer.
//   kelvo-printer-app server [-p port] [-H host] [-s state-dir] [-d ppd-dir] [-f filter]
//                            [-a name=driver,device-uri]... [-L level]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "portable.h"

#ifndef KELVO_APP_PPD_DIR
// A build can define this macro, and the two below, to move the default paths. The usage text
// joins them by literal concatenation, so a replacement must be a quoted string literal.
#define KELVO_APP_PPD_DIR "/usr/share/ppd/kelvo"
#endif
#ifndef KELVO_APP_FILTER
#define KELVO_APP_FILTER "/usr/lib/cups/filter/rastertokelvo"
#endif
#ifndef KELVO_APP_STATE_DIR
#define KELVO_APP_STATE_DIR "/var/lib/kelvo-printer-app"
#endif

namespace {

void usage(FILE *out) {
  std::fputs(
      "Usage: kelvo-printer-app server [options]\n"
      "  -p PORT            IPP and web port (default 8631)\n"
      "  -H HOST            address or name to listen on (default localhost)\n"
      "  -s DIR             state folder: settings, spool and log (default " KELVO_APP_STATE_DIR ")\n"
      "  -d DIR             folder of the kelvo PPD files (default " KELVO_APP_PPD_DIR ")\n"
      "  -f PATH            rastertokelvo (default " KELVO_APP_FILTER ")\n"
      "  -a NAME=DRIVER,URI add this printer when the saved state has none of that name; a portable\n"
      "                     printer's URI may be kelvo://HOST:PORT or kelvo:///dev/rfcomm0?baud=115200\n"
      "  -L LEVEL           log level: debug, info, warn, error (default info)\n"
      "  -l FILE            log file, '-' for standard error (default DIR/kelvo-printer-app.log)\n"
      "Drivers: the PPD file names without \".ppd\" (kelvo-tspl, kelvo-m20, ...).\n",
      out);
}

// One -a option split into its three parts. Nothing here checks that the driver exists or that the
// URI opens; papplPrinterCreate decides that in main.
struct NewPrinter {
  std::string name, driver, uri;
};

struct Args {
  int port = 8631;
  std::string host = "localhost";
  std::string state_dir = KELVO_APP_STATE_DIR;
  // Stays empty unless -l is given; main then derives the path from state_dir, so -s and -l work
  // in either order.
  std::string log_file;
  pappl_loglevel_t level = PAPPL_LOGLEVEL_INFO;
  kelvo::app::Paths paths{KELVO_APP_PPD_DIR, KELVO_APP_FILTER};
  std::vector<NewPrinter> printers;
};

bool parse_level(const char *text, pappl_loglevel_t *level) {
  static const struct {
    const char *name;
    pappl_loglevel_t level;
  } kLevels[] = {{"debug", PAPPL_LOGLEVEL_DEBUG}, {"info", PAPPL_LOGLEVEL_INFO}, {"warn", PAPPL_LOGLEVEL_WARN},
                 {"error", PAPPL_LOGLEVEL_ERROR}};
  // Names match exactly and in lower case. An unknown one leaves the level as it was and returns
  // false.
  for (const auto &l : kLevels)
    if (std::strcmp(text, l.name) == 0) return *level = l.level, true;
  return false;
}

bool parse_printer(const char *text, NewPrinter *printer) {
  // The comma is searched for only after the '=', and only the first one splits, so further commas
  // stay in the URI.
  const char *eq = std::strchr(text, '='), *comma = eq != nullptr ? std::strchr(eq, ',') : nullptr;
  if (eq == nullptr || comma == nullptr || eq == text || comma == eq + 1 || comma[1] == '\0') return false;
  *printer = {std::string(text, eq), std::string(eq + 1, comma), comma + 1};
  return true;
}

// Returns 0 when parsed, else the exit status (2 for a usage error, 0 for -h).
int parse_args(int argc, char *argv[], Args *args) {
  if (argc < 2 || std::strcmp(argv[1], "server") != 0) {
    const bool help = argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
    usage(help ? stdout : stderr);
    // Help returns -1 rather than 0, because 0 tells main to go on and start the server; main
    // turns the negative value into exit status 0.
    return help ? -1 : 2;
  }
  for (int i = 2; i < argc; ++i) {
    const char *opt = argv[i];
    if (std::strcmp(opt, "-h") == 0) return usage(stdout), -1;
    // An option is exactly a dash and one letter with its value in the next argument, so "-p8631"
    // and a trailing "-p" are both refused.
    if (std::strlen(opt) != 2 || opt[0] != '-' || i + 1 >= argc) {
      std::fprintf(stderr, "kelvo-printer-app: unknown or incomplete option \"%s\"\n", opt);
      return 2;
    }
    // The value is taken as it stands, even when it begins with a dash; that is how "-l -" selects
    // standard error.
    const char *value = argv[++i];
    bool ok = true;
    switch (opt[1]) {
      case 'p': {
        char *end = nullptr;
        const long port = std::strtol(value, &end, 10);
        // The whole text must be a number from 1 to 65535. "80x" stops at the 'x' and fails, and
        // an empty value converts to 0 and fails the lower bound.
        ok = *end == '\0' && port > 0 && port < 65536;
        args->port = static_cast<int>(port);
        break;
      }
      case 'H': args->host = value; break;
      case 's': args->state_dir = value; break;
      case 'd': args->paths.ppd_dir = value; break;
      case 'f': args->paths.filter = value; break;
      case 'l': args->log_file = value; break;
      case 'L': ok = parse_level(value, &args->level); break;
      case 'a': {
        NewPrinter printer;
        ok = parse_printer(value, &printer);
        // A malformed entry is stored too, but the check after the switch then returns 2 and main
        // exits before reading the list.
        args->printers.push_back(printer);
        break;
      }
      default: ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "kelvo-printer-app: bad value \"%s\" for %s\n", value, opt);
      return 2;
    }
  }
  return 0;
}

struct SaveTarget {
  std::string path;
};

// Matches PAPPL's save callback, with the path arriving through the data pointer. main also calls
// it directly for the first save.
bool save_state(pappl_system_t *system, void *data) {
  return papplSystemSaveState(system, static_cast<SaveTarget *>(data)->path.c_str());
}

// Carries the wanted name into the printer iteration and the result back out, since a lambda
// passed as a C callback cannot capture.
struct FindName {
  const char *name;
  bool found;
};

}  // namespace

// Setup runs in dependency order: options, drivers, folders, system, callbacks, saved state, -a
// printers, then the run loop. The system receives pointers to the local drivers and state, so
// both must live until papplSystemDelete.
int main(int argc, char *argv[]) {
  Args args;
  if (const int status = parse_args(argc, argv, &args); status != 0) return status < 0 ? 0 : status;

  std::vector<pappl_pr_driver_t> drivers = kelvo::app::load_drivers(args.paths);
  if (drivers.empty()) {
    std::fprintf(stderr, "kelvo-printer-app: no kelvo-*.ppd in \"%s\"\n", args.paths.ppd_dir.c_str());
    return 1;
  }
  const std::string spool = args.state_dir + "/spool";
  // mkdir creates one level only, so the parent of the state folder must exist and the state
  // folder must come before the spool inside it. The results are ignored because the folders
  // normally exist from an earlier run.
  mkdir(args.state_dir.c_str(), 0700);
  mkdir(spool.c_str(), 0700);
  const std::string log_file = args.log_file.empty() ? args.state_dir + "/kelvo-printer-app.log" : args.log_file;
  SaveTarget state{args.state_dir + "/kelvo-printer-app.state"};

  pappl_system_t *system = papplSystemCreate(
      PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_LOG | PAPPL_SOPTIONS_NO_TLS,
      "Kelvo Printer App", args.port, "_print,_universal", spool.c_str(), log_file.c_str(), args.level, nullptr, false);
  if (system == nullptr) {
    std::fputs("kelvo-printer-app: unable to create the printer system\n", stderr);
    return 1;
  }
  if (!papplSystemAddListeners(system, args.host.c_str())) {
    std::fprintf(stderr, "kelvo-printer-app: unable to listen on %s:%d\n", args.host.c_str(), args.port);
    papplSystemDelete(system);
    return 1;
  }
  papplSystemSetHostName(system, args.host.c_str());
  // Drivers must be registered before papplSystemLoadState, which recreates saved printers by
  // driver name. The last argument reaches the callbacks as their cbdata.
  papplSystemSetPrinterDrivers(system, static_cast<int>(drivers.size()), drivers.data(), kelvo::app::autoadd_callback,
                               [](pappl_printer_t *printer, void *) { kelvo::app::set_supplies(printer); },
                               kelvo::app::driver_callback, &drivers);
  papplSystemSetFooterHTML(system, "Kelvo thermal printers");
  kelvo::app::add_resources(system);
  kelvo::app::add_device_scheme();
  papplSystemLoadState(system, state.path.c_str());

  for (const NewPrinter &p : args.printers) {
    FindName find{p.name.c_str(), false};
    papplSystemIteratePrinters(
        system,
        [](pappl_printer_t *printer, void *data) {
          auto *f = static_cast<FindName *>(data);
          // The earlier result is kept in the OR, so a later printer with another name cannot
          // clear a match.
          f->found = f->found || std::strcmp(papplPrinterGetName(printer), f->name) == 0;
        },
        &find);
    // A saved printer wins over the command line: it keeps its driver and URI even if -a now gives
    // others. A name repeated in -a is skipped the same way once the first is created.
    if (find.found) continue;
    // Printer ID 0 lets PAPPL assign the next one.
    if (papplPrinterCreate(system, 0, p.name.c_str(), p.driver.c_str(), nullptr, p.uri.c_str()) == nullptr) {
      std::fprintf(stderr, "kelvo-printer-app: unable to add printer \"%s\" (driver \"%s\"): %s\n", p.name.c_str(),
                   p.driver.c_str(), std::strerror(errno));
      papplSystemDelete(system);
      return 1;
    }
  }
  // Registered only after loading and adding have succeeded, so a start that fails above does not
  // write the state file through this callback.
  papplSystemSetSaveCallback(system, save_state, &state);
  // Writes the newly added printers out at once instead of waiting for a later change to trigger a
  // save.
  save_state(system, &state);
  papplSystemRun(system);
  papplSystemDelete(system);
  return 0;
}
