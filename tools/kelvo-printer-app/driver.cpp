// Drivers from the PPDs, and the job path: PAPPL's raster pages are written as a CUPS raster file,
// which rastertokelvo turns into the printer's stream with the printer's settings as job options.
#include "driver.h"

#include <cups/ppd.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "common/models.h"
#include "kelvo/protocol.h"
#include "portable.h"

// libcups marks its PPD API deprecated; the PPDs are where the models' choices are kept.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kelvo::app {
namespace {

// Options PAPPL's own attributes carry; every other PPD option becomes a vendor attribute.
constexpr const char *kMappedOptions[] = {"PageSize", "PageRegion", "Resolution", "Darkness",
                                          "PrintSpeed", "MediaTracking", "Horizontal", "Vertical"};

// Hundredths of millimetres a second in one inch a second (print-speed's unit).
constexpr int kSpeedUnit = 2540;

// Set by load_drivers and read by ppd_path and run_filter, so load_drivers has to run before a PPD
// is opened or a job printed.
Paths g_paths;

// Shared by the page registered in add_resources and the link set_supplies gives a printer, so
// that the two cannot drift apart.
constexpr const char *kConfigPage = "/kelvo/protocol-configuration";

// Strings handed to PAPPL (driver names, media and vendor keywords) stay valid for the process.
std::mutex g_pool_mutex;
// A deque leaves its elements in place when it grows at the end. In a vector, growth would move
// the strings and break the pointers already handed out, short strings above all, whose characters
// lie inside the object.
std::deque<std::string> g_pool;
const char *keep(std::string text) {
  std::lock_guard lock(g_pool_mutex);
  return g_pool.emplace_back(std::move(text)).c_str();
}

struct PpdCloser {
  void operator()(ppd_file_t *ppd) const { ppdClose(ppd); }
};
using Ppd = std::unique_ptr<ppd_file_t, PpdCloser>;

std::string ppd_path(const char *driver_name) { return g_paths.ppd_dir + "/" + driver_name + ".ppd"; }

// Empty when the file cannot be opened. Options, choices and attribute values point into the
// returned object, so whatever must outlive it has to be copied, or stored with keep, before it
// goes out of scope.
Ppd open_ppd(const char *driver_name) {
  Ppd ppd(ppdOpenFile(ppd_path(driver_name).c_str()));
  if (ppd) ppdMarkDefaults(ppd.get());
  return ppd;
}

// Null when the PPD has no such attribute. The text belongs to the PPD and goes with it.
const char *attr_value(ppd_file_t *ppd, const char *name, const char *spec = nullptr) {
  ppd_attr_t *attr = ppdFindAttr(ppd, name, spec);
  return attr != nullptr ? attr->value : nullptr;
}

// "Mixed text and photo" -> "mixed-text-and-photo": the readable keyword of a choice.
std::string keyword_of(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Letters and digits pass in lower case, and a run of anything else shrinks to one hyphen,
    // never a leading one: "Text & Photo" becomes "text-photo".
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
    else if (c == '\'') continue;  // "model's" -> "models"
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A text without a single letter or digit, such as "--", would leave an empty keyword.
  return out.empty() ? std::string("none") : out;
}

// "PrintMode" -> "print-mode": the vendor attribute of a PPD option.
std::string attribute_of(const char *keyword) {
  std::string out;
  for (const char *p = keyword; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Every capital but the first gets its own hyphen, so "ABc" turns into "a-bc". filter_options
    // finds an option again by comparing this result, so a change here has to hold for both sides.
    if (std::isupper(c) && !out.empty()) out += '-';
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

bool is_mapped(const char *keyword) {
  return std::any_of(std::begin(kMappedOptions), std::end(kMappedOptions),
                     [&](const char *name) { return std::strcmp(name, keyword) == 0; });
}

// Choice keywords of an option as numbers, in PPD order.
std::vector<int> numeric_choices(ppd_option_t *option) {
  std::vector<int> values;
  // The numbers keep the positions of the choices, so default_index can index the list. A null
  // option gives an empty list, and a choice without leading digits counts as 0.
  for (int i = 0; option != nullptr && i < option->num_choices; ++i) values.push_back(std::atoi(option->choices[i].choice));
  return values;
}

// Falls back to 0, the first choice, when the option is null or its default is not among the
// choices.
int default_index(ppd_option_t *option) {
  for (int i = 0; option != nullptr && i < option->num_choices; ++i)
    if (std::strcmp(option->choices[i].choice, option->defchoice) == 0) return i;
  return 0;
}

// The unique keyword of every choice of an option (a repeated text gets the choice's value added).
std::vector<std::string> choice_keywords(ppd_option_t *option) {
  // Entry i belongs to choice i. driver_callback publishes these keywords and vendor_choice builds
  // them again to get back to the choice, so the same PPD must give the same list both times.
  std::vector<std::string> out;
  for (int i = 0; i < option->num_choices; ++i) {
    std::string k = keyword_of(option->choices[i].text[0] ? option->choices[i].text : option->choices[i].choice);
    // Two choices with the text "Normal" and the values 0 and 3 become "normal" and "normal-3".
    if (std::find(out.begin(), out.end(), k) != out.end()) k += "-" + keyword_of(option->choices[i].choice);
    out.push_back(k);
  }
  return out;
}

// Reads the leading number only: "300x600dpi" gives 300. A missing or unreadable value gives 203,
// which also keeps the divisions by the resolution away from zero.
int resolution_of(ppd_file_t *ppd) {
  const char *value = attr_value(ppd, "DefaultResolution");
  const int dpi = value != nullptr ? std::atoi(value) : 0;
  return dpi > 0 ? dpi : 203;
}

std::string media_keyword(const ppd_size_t &size) {
  // Both are in hundredths of a millimetre. Four inches are 288 points or 10160 units, which is 16
  // times 635, a quarter inch.
  const int width = PWG_FROM_POINTS(size.width), length = PWG_FROM_POINTS(size.length);
  // The standard name is taken only if its entry carries this very PPD name. A looser match could
  // give two PPD sizes the same keyword.
  if (pwg_media_t *pwg = pwgMediaForPPD(size.name); pwg != nullptr && pwg->ppd != nullptr &&
                                                     std::strcmp(pwg->ppd, size.name) == 0)
    return pwg->pwg;
  // Whole quarter inches are named in inches ("oe_"), everything else in millimetres ("om_"); the
  // PPD name, in the characters a PWG name allows, tells sizes of the same dimensions apart.
  const bool inches = width % 635 == 0 && length % 635 == 0;
  std::string ppd_name;
  for (const char *p = size.name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    ppd_name += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
  }
  // Puts a letter in front when the name is empty or starts with a hyphen: "_x" becomes "-x" and
  // then "s-x".
  if (ppd_name.empty() || !std::isalnum(static_cast<unsigned char>(ppd_name[0]))) ppd_name.insert(0, "s");
  char name[128];
  // An empty result tells driver_callback to leave the size out.
  if (!pwgFormatSizeName(name, sizeof name, inches ? "oe" : "om", ppd_name.c_str(), width, length, inches ? "in" : "mm"))
    return {};
  return name;
}

// tracking_value is the way back, and the two must stay in step. A number other than 0 and 2 is
// treated as gap tracking and so returns as 1.
pappl_media_tracking_t tracking_of(int value) {
  switch (value) {
    case 0: return PAPPL_MEDIA_TRACKING_CONTINUOUS;
    case 2: return PAPPL_MEDIA_TRACKING_MARK;
    default: return PAPPL_MEDIA_TRACKING_GAP;
  }
}

int tracking_value(pappl_media_tracking_t tracking) {
  switch (tracking) {
    case PAPPL_MEDIA_TRACKING_CONTINUOUS: return 0;
    case PAPPL_MEDIA_TRACKING_MARK: return 2;
    default: return 1;
  }
}

// The model number the PPD selects (KVAttr PrinterModel, else DefaultPrinterModel).
uint32_t dev_type_of(ppd_file_t *ppd) {
  // A model name that find_model does not know is no error; the search goes on with the number,
  // and without a number ends at kM20.
  if (const char *name = attr_value(ppd, "KVAttr", "PrinterModel"))
    if (const Model *model = find_model(name)) return model->dev_type;
  const char *number = attr_value(ppd, "DefaultPrinterModel");
  return number != nullptr ? static_cast<uint32_t>(std::atoi(number)) : model::kM20;
}

// Per job: the raster file PAPPL's pages are written to.
struct JobData {
  std::string raster_path;
  int fd = -1;
  cups_raster_t *raster = nullptr;
};

JobData *job_data(pappl_job_t *job) { return static_cast<JobData *>(papplJobGetData(job)); }

// cupsRasterClose leaves the descriptor open, so it is closed separately, and after the raster
// stream that uses it. The fields are reset because end_job calls this and then drop_job_data
// calls it again.
void finish_raster(JobData &data) {
  if (data.raster != nullptr) cupsRasterClose(data.raster);
  data.raster = nullptr;
  if (data.fd >= 0) close(data.fd);
  data.fd = -1;
}

// Harmless for a job without data. The job's pointer is cleared last, so a later callback finds
// null and not the deleted object.
void drop_job_data(pappl_job_t *job) {
  JobData *data = job_data(job);
  if (data == nullptr) return;
  finish_raster(*data);
  if (!data->raster_path.empty()) unlink(data->raster_path.c_str());
  delete data;
  papplJobSetData(job, nullptr);
}

// A new private temporary file ($TMPDIR, else /tmp) whose name starts with `stem`; -1 on failure.
int make_temp(const char *stem, std::string *path) {
  const char *tmp = std::getenv("TMPDIR");
  const std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  // mkostemp overwrites the X characters in place, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  // The path is filled in only on success; after a failure the caller's string is unchanged and
  // errno still holds the reason.
  if (fd >= 0) *path = name.data();
  return fd;
}

// Declared ahead because start_job needs it, while its definition relies on the portable models'
// helpers further down.
bool check_portable_before_job(pappl_job_t *job, pappl_device_t *device);

bool start_job(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
  // Comes first so that a refused job leaves no file or job data to clear up.
  if (!check_portable_before_job(job, device)) return false;
  auto data = std::make_unique<JobData>();
  std::string path;
  data->fd = make_temp("kelvo-app", &path);
  if (data->fd < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to create the raster file: %s", std::strerror(errno));
    return false;
  }
  data->raster_path = path;
  data->raster = cupsRasterOpen(data->fd, CUPS_RASTER_WRITE);
  if (data->raster == nullptr) {
    // The unique_ptr frees the record alone, so the descriptor and the file have to be released by
    // hand here.
    close(data->fd);
    unlink(data->raster_path.c_str());
    return false;
  }
  // From here on the job owns the record, and end_job gives it back through drop_job_data.
  papplJobSetData(job, data.release());
  return true;
}

bool start_page(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned) {
  JobData *data = job_data(job);
  if (data == nullptr || data->raster == nullptr) return false;
  // Works on a copy, so the colour space that PAPPL goes on using in its options stays as it was.
  cups_page_header2_t header = options->header;
  // The filter knows the grey and RGB spaces by their CUPS names.
  if (header.cupsColorSpace == CUPS_CSPACE_SW) header.cupsColorSpace = CUPS_CSPACE_W;
  else if (header.cupsColorSpace == CUPS_CSPACE_SRGB) header.cupsColorSpace = CUPS_CSPACE_RGB;
  return cupsRasterWriteHeader2(data->raster, &header) != 0;
}

bool write_line(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned, const unsigned char *line) {
  JobData *data = job_data(job);
  // Returning false on a cancelled job stops the page early instead of writing the remaining lines
  // to disk.
  if (data == nullptr || data->raster == nullptr || papplJobIsCanceled(job)) return false;
  // The length comes from the same header that start_page wrote, which is what the raster stream
  // expects for each line.
  const unsigned bytes = options->header.cupsBytesPerLine;
  return cupsRasterWritePixels(data->raster, const_cast<unsigned char *>(line), bytes) == bytes;
}

// Nothing to do: in a raster stream a page is complete when its last line is written, and the next
// header follows directly.
bool end_page(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *, unsigned) { return true; }

// Finds the PPD choice whose keyword a vendor attribute holds; empty when none matches.
std::string vendor_choice(ppd_option_t *option, const char *keyword) {
  const std::vector<std::string> keywords = choice_keywords(option);
  for (size_t i = 0; i < keywords.size(); ++i)
    if (keyword != nullptr && keywords[i] == keyword) return option->choices[i].choice;
  return {};
}

// On a tie the earlier value stays, as only a smaller distance replaces it: from 2, 4 and 6 a
// target of 5 picks 4. An empty list gives 0.
int nearest(const std::vector<int> &values, int target) {
  int best = values.empty() ? 0 : values.front();
  for (int v : values)
    if (std::abs(v - target) < std::abs(best - target)) best = v;
  return best;
}

}  // namespace

// The job options for rastertokelvo: every setting the driver maps, as the PPD's option keywords.
std::string filter_options(pappl_printer_t *printer, const pappl_pr_options_t &options) {
  pappl_pr_driver_data_t driver;
  papplPrinterGetDriverData(printer, &driver);
  const char *driver_name = papplPrinterGetDriverName(printer);
  Ppd ppd = open_ppd(driver_name);
  if (!ppd) return {};
  // The map holds one value for each option and sorts the names, so equal settings give the same
  // text.
  std::map<std::string, std::string> out;
  const int dpi = options.printer_resolution[0] > 0 ? options.printer_resolution[0] : resolution_of(ppd.get());

  if (ppd_option_t *darkness = ppdFindOption(ppd.get(), "Darkness"); darkness != nullptr && darkness->num_choices > 0) {
    // The job's darkness is an adjustment added to the printer's configured level, and the sum is
    // held within 0 to 100.
    const int level = std::clamp(options.darkness_configured + options.print_darkness, 0, 100);
    // Spreads the percentage over the choices and rounds: with 16 choices, 50 gives (50 * 15 + 50)
    // / 100 = 8, and 100 gives 15, the last one.
    const int index = (level * (darkness->num_choices - 1) + 50) / 100;
    out["Darkness"] = darkness->choices[index].choice;
  }
  if (ppd_option_t *speed = ppdFindOption(ppd.get(), "PrintSpeed"); speed != nullptr && speed->num_choices > 0) {
    const std::vector<int> values = numeric_choices(speed);
    // Rounds to whole inches a second: 10160 gives 4 and 11430, which is four and a half, gives 5.
    // Without a speed in the job the PPD's default is used.
    const int wanted = options.print_speed > 0 ? (options.print_speed + kSpeedUnit / 2) / kSpeedUnit
                                               : values[default_index(speed)];
    // The filter must receive a value the PPD offers, and the job's speed may lie between two of
    // them.
    out["PrintSpeed"] = std::to_string(nearest(values, wanted));
  }
  // A tracking of 0 means that the job did not choose, so the option is left out.
  if (ppdFindOption(ppd.get(), "MediaTracking") != nullptr && options.media.tracking != 0)
    out["MediaTracking"] = std::to_string(tracking_value(options.media.tracking));
  // Hundredths of a millimetre become dots, with half a unit added to round: 1000 at 203 dpi gives
  // 204270 / 2540 = 80. driver_callback does the reverse for the ranges.
  if (ppdFindOption(ppd.get(), "Horizontal") != nullptr)
    out["Horizontal"] = std::to_string((options.media.left_offset * dpi + 1270) / 2540);
  if (ppdFindOption(ppd.get(), "Vertical") != nullptr)
    out["Vertical"] = std::to_string((options.media.top_offset * dpi + 1270) / 2540);

  // Vendor attributes carry names and values derived from the PPD, so both are derived again for
  // each option and compared until one fits.
  for (int i = 0; i < options.num_vendor; ++i) {
    for (int g = 0; g < ppd->num_groups; ++g)
      for (int o = 0; o < ppd->groups[g].num_options; ++o) {
        ppd_option_t *option = ppd->groups[g].options + o;
        if (is_mapped(option->keyword) || attribute_of(option->keyword) != options.vendor[i].name) continue;
        // A value that fits no choice adds nothing, leaving that option out of the job options.
        if (std::string choice = vendor_choice(option, options.vendor[i].value); !choice.empty()) out[option->keyword] = choice;
      }
  }
  std::string text;
  // Gives text such as "Darkness=8 PrintSpeed=4", the form in which a CUPS filter takes its
  // options.
  for (const auto &[name, value] : out) text += (text.empty() ? "" : " ") + name + "=" + value;
  return text;
}

namespace {

// Copies a file descriptor's bytes to the device; false when the device refuses them.
bool copy_to_device(int fd, pappl_device_t *device) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; that is no failure, so it is
      // tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // A partial write counts as a refusal, because the rest of the block would be missing from the
    // stream.
    if (papplDeviceWrite(device, buffer, static_cast<size_t>(n)) != n) return false;
  }
}

// Runs rastertokelvo on the job's raster file and sends its standard output to the device; its
// "ERROR: " lines become the job's message.
bool run_filter(pappl_job_t *job, const std::string &raster_path, const std::string &options, pappl_device_t *device) {
  pappl_printer_t *printer = papplJobGetPrinter(job);
  const std::string ppd = ppd_path(papplPrinterGetDriverName(printer));
  const std::string job_id = std::to_string(papplJobGetID(job));
  const char *user = papplJobGetUsername(job), *title = papplJobGetName(job);
  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Printing through %s with \"%s\"", g_paths.filter.c_str(), options.c_str());

  int out[2];
  // With O_CLOEXEC the filter does not inherit the original ends, only the copies dup2 makes,
  // which do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  std::string err_name;
  // Error output goes to a file and not to a second pipe. The parent reads only standard output
  // while the filter runs, so a full error pipe would stall both processes.
  const int err = make_temp("kelvo-app-err", &err_name);
  if (err < 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  // The name is no longer needed; the file itself lasts until the last descriptor is closed, so no
  // later path has to remove it.
  unlink(err_name.c_str());

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err, 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    setenv("PPD", ppd.c_str(), 1);
    // The usual arguments of a CUPS filter: job number, user, title, copies, options and file. The
    // number of copies is fixed at 1.
    execl(g_paths.filter.c_str(), "rastertokelvo", job_id.c_str(), user ? user : "guest", title ? title : "job", "1",
          options.c_str(), raster_path.c_str(), static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit avoids running the parent's exit handlers and flushing
    // its buffers in the child, and the status makes the parent report a failure.
    _exit(127);
  }
  // The parent has to give up its write end, or the read in copy_to_device would never see the end
  // of the output.
  close(out[1]);
  // A failed fork leaves sent false, and the steps that need a child are passed over.
  bool sent = pid > 0 && copy_to_device(out[0], device);
  close(out[0]);
  int status = 0;
  if (pid > 0) {
    // When the copy stopped early the filter may still be producing output, so it is told to end
    // before the wait below.
    if (!sent) kill(pid, SIGTERM);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  papplDeviceFlush(device);

  // Child and parent share one file position, which stands after the filter's last message, so it
  // must go back to the start.
  lseek(err, 0, SEEK_SET);
  // On success the stream takes over the descriptor and fclose closes it; only when fdopen fails
  // is it closed directly.
  if (FILE *lines = fdopen(err, "r")) {
    char line[1024];
    while (std::fgets(line, sizeof line, lines)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      papplLogJob(job, PAPPL_LOGLEVEL_INFO, "rastertokelvo: %s", line);
      // A further error line replaces the message, so the last one is what the job shows.
      if (std::strncmp(line, "ERROR: ", 7) == 0) papplJobSetMessage(job, "%s", line + 7);
    }
    std::fclose(lines);
  } else {
    close(err);
  }
  // The job succeeds only if the filter started, the device took every byte, and the filter ended
  // by itself with status 0.
  const bool ok = pid > 0 && sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "rastertokelvo failed (status %d)", status);
  return ok;
}

// Empty when the portable models' frames can be built (the configuration file is read again, so
// a mended file counts at once); otherwise why not, without any configured value.
std::string config_problem() {
  // The lock covers loading, checking and reading the error text. The text is copied into the
  // returned string before the lock is released.
  std::lock_guard lock(protocol_mutex());
  if (kvLoadProtocolConfig(nullptr) == 0 && kvProtocolConfigIsUsable() != 0) return {};
  const char *error = kvGetProtocolConfigError();
  return error != nullptr && *error != '\0' ? error : "no usable protocol configuration";
}

// The protocol variant of a portable printer's model.
uint32_t variant_of(pappl_printer_t *printer) {
  Ppd ppd = open_ppd(papplPrinterGetDriverName(printer));
  // An unopened PPD, an unknown model or one without portable data gives 0, which is_portable
  // takes as "not portable".
  const Model *model = ppd ? find_model(dev_type_of(ppd.get())) : nullptr;
  return model != nullptr && model->portable != nullptr ? model->portable->variant : 0;
}

bool is_portable(pappl_printer_t *printer) { return variant_of(printer) != 0; }

// A portable model without a usable configuration cannot print: its state says so.
void show_config_state(pappl_printer_t *printer) {
  const bool usable = config_problem().empty();
  // The second argument lists reasons to set and the third those to clear, so a mended
  // configuration removes the reason again.
  papplPrinterSetReasons(printer, usable ? PAPPL_PREASON_NONE : PAPPL_PREASON_OTHER,
                         usable ? PAPPL_PREASON_OTHER : PAPPL_PREASON_NONE);
}

// Shows what a portable printer reported: reasons and supplies, and the state in the log.
void show_portable_state(pappl_printer_t *printer, const PortableState &state) {
  // Reasons the printer did not report are cleared, but only those within kPortableReasons; others
  // are left alone.
  papplPrinterSetReasons(printer, state.reasons,
                         static_cast<pappl_preason_t>(kPortableReasons & ~state.reasons));
  set_portable_supplies(printer, state);
  papplLogPrinter(printer, state.blocks_printing() ? PAPPL_LOGLEVEL_WARN : PAPPL_LOGLEVEL_DEBUG, "Printer state: %s",
                  state.message.empty() ? "ready" : state.message.c_str());
}

// PAPPL's status callback: the configuration, and what a printer on a kelvo link reports.
bool portable_status(pappl_printer_t *printer) {
  // The configuration is checked on any link, even where no state can be read from the printer.
  show_config_state(printer);
  if (!has_protocol_link(printer)) return true;
  pappl_device_t *device = papplPrinterOpenDevice(printer);
  if (device == nullptr) return true;  // busy with a job, which reads the state itself
  const PortableState state = read_portable_state(device, variant_of(printer));
  // The device is closed before the result is shown, so it is held only for the reading.
  papplPrinterCloseDevice(printer);
  show_portable_state(printer, state);
  return true;
}

// Before a job on a kelvo link: a printer without paper, with its lid open, jammed or silent gets
// no frames; the job fails with the printer's reason.
bool check_portable_before_job(pappl_job_t *job, pappl_device_t *device) {
  pappl_printer_t *printer = papplJobGetPrinter(job);
  // Other models and other links are let through without sending the printer anything.
  if (!has_protocol_link(printer) || !is_portable(printer)) return true;
  const PortableState state = read_portable_state(device, variant_of(printer));
  // Shown even if the job may go ahead, so that the printer's state is current either way.
  show_portable_state(printer, state);
  if (!state.blocks_printing()) return true;
  papplJobSetMessage(job, "%s", state.message.c_str());
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot print: %s", state.message.c_str());
  return false;
}

bool end_job(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device) {
  JobData *data = job_data(job);
  if (data == nullptr) return false;
  // The raster file has to be complete and closed before the filter opens it by its path.
  finish_raster(*data);
  pappl_printer_t *printer = papplJobGetPrinter(job);
  bool ok = false;
  if (is_portable(printer)) {
    // Frames without the printer's configuration would not be understood: the job fails with why.
    if (const std::string problem = config_problem(); !problem.empty()) {
      // The printer's state is updated along with the job, since the configuration may have become
      // unusable after the last status check.
      show_config_state(printer);
      papplJobSetMessage(job, "%s", problem.c_str());
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot print: %s", problem.c_str());
      drop_job_data(job);
      return false;
    }
  }
  // A cancelled job starts no filter. The options are built only now, from the printer's driver
  // and the job's final settings.
  ok = !papplJobIsCanceled(job) && run_filter(job, data->raster_path, filter_options(printer, *options), device);
  // Removes the raster file, which is possible only now that run_filter has waited for the filter
  // to end.
  drop_job_data(job);
  // Read again after printing, whether or not it succeeded, because paper may have run out during
  // the job.
  if (is_portable(printer) && has_protocol_link(printer))
    show_portable_state(printer, read_portable_state(device, variant_of(printer)));
  return ok;
}

// Documents already in the printer's language go to the device as they are.
bool print_file(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device) {
  // Neither the filter nor the job options take part, so print settings have no influence on such
  // a document.
  const int fd = open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = copy_to_device(fd, device);
  close(fd);
  return ok;
}

// The configuration's state as a page of the web interface.
bool config_page(pappl_client_t *client, void *) {
  if (!papplClientRespond(client, HTTP_STATUS_OK, nullptr, "text/html", 0, 0)) return false;
  papplClientHTMLHeader(client, "Protocol configuration", 0);
  // Checking reads the file again, so reloading the page shows the effect of a change to the
  // configuration.
  const std::string problem = config_problem();
  papplClientHTMLPuts(client, "<div class=\"content\"><div class=\"row\"><div class=\"col-12\">"
                              "<h1 class=\"title\">Protocol configuration</h1>\n");
  if (problem.empty())
    papplClientHTMLPuts(client, "<p>The portable printers' protocol configuration is present and usable.</p>\n");
  else {
    papplClientHTMLPuts(client, "<p><strong>The portable printers cannot print:</strong> ");
    // The text comes from outside this page, so characters such as '<' must be escaped before they
    // go into the HTML.
    papplClientHTMLEscape(client, problem.c_str(), 0);
    papplClientHTMLPuts(client, "</p>\n<p>Set the file's path in KELVO_CONF or install the configuration file.</p>\n");
  }
  papplClientHTMLPuts(client, "</div></div></div>\n");
  papplClientHTMLFooter(client);
  return true;
}

// The streams have no identify command: the request is logged for whoever watches the printer.
void identify(pappl_printer_t *printer, pappl_identify_actions_t, const char *message) {
  papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Identify-Printer: %s", message != nullptr ? message : "");
}

}  // namespace

std::vector<pappl_pr_driver_t> load_drivers(const Paths &paths) {
  // Must be stored before the loop below, because open_ppd builds its paths from it.
  g_paths = paths;
  std::vector<std::string> names;
  if (DIR *dir = opendir(paths.ppd_dir.c_str())) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      // "kelvo-" and ".ppd" make ten characters, so a longer name has something between them.
      // Cutting the last four gives the driver name, prefix included, from which ppd_path rebuilds
      // the file name.
      if (name.size() > 10 && name.rfind("kelvo-", 0) == 0 && name.ends_with(".ppd")) names.push_back(name.substr(0, name.size() - 4));
    }
    closedir(dir);
  }
  // readdir promises no order. Sorting makes the list the same each time, which matters for
  // autoadd_callback, where the first match wins.
  std::sort(names.begin(), names.end());
  std::vector<pappl_pr_driver_t> drivers;
  for (const std::string &name : names) {
    Ppd ppd = open_ppd(name.c_str());
    // An unreadable description leaves out its own driver and not the others.
    if (!ppd) continue;
    const char *id = attr_value(ppd.get(), "1284DeviceID");
    // The PPD closes at the end of this turn, so its texts are moved into the pool. The
    // description is the nickname, else the model name, else the file's name.
    drivers.push_back({keep(name), keep(ppd->nickname ? ppd->nickname : (ppd->modelname ? ppd->modelname : name.c_str())),
                       id != nullptr ? keep(id) : nullptr, nullptr});
  }
  return drivers;
}

bool driver_callback(pappl_system_t *system, const char *driver_name, const char *, const char *,
                     pappl_pr_driver_data_t *data, ipp_t **attrs, void *) {
  Ppd ppd = open_ppd(driver_name);
  if (!ppd) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "No printer description for driver \"%s\"", driver_name);
    return false;
  }
  const uint32_t dev_type = dev_type_of(ppd.get());
  // Decides on colour throughout: two-colour models take sRGB pages and offer colour, the others
  // take grey pages only, though monochrome stays the default for both.
  const bool two_colour = layout_for(dev_type) == PageLayout::Rgba;
  // Other models get no status callback from here, as they have neither protocol state nor
  // configuration to report.
  if (speaks_protocol(dev_type)) data->status_cb = portable_status;

  data->rstartjob_cb = start_job;
  data->rstartpage_cb = start_page;
  data->rwriteline_cb = write_line;
  data->rendpage_cb = end_page;
  data->rendjob_cb = end_job;
  data->printfile_cb = print_file;
  data->identify_cb = identify;
  data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  data->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  data->format = "application/vnd.kelvo-printer-data";
  std::snprintf(data->make_and_model, sizeof data->make_and_model, "%s",
                ppd->nickname ? ppd->nickname : driver_name);
  data->ppm = 10;
  data->has_supplies = true;
  data->kind = static_cast<pappl_kind_t>(dev_type == model::kEscPos ? PAPPL_KIND_RECEIPT : PAPPL_KIND_LABEL);
  data->color_supported = static_cast<pappl_color_mode_t>(PAPPL_COLOR_MODE_MONOCHROME |
                                                          (two_colour ? PAPPL_COLOR_MODE_COLOR : 0));
  data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
  data->raster_types = static_cast<pappl_raster_type_t>(PAPPL_PWG_RASTER_TYPE_SGRAY_8 |
                                                        (two_colour ? PAPPL_PWG_RASTER_TYPE_SRGB_8 : 0));
  data->force_raster_type = two_colour ? PAPPL_PWG_RASTER_TYPE_SRGB_8 : PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  data->content_default = PAPPL_CONTENT_AUTO;
  data->quality_default = IPP_QUALITY_NORMAL;
  data->scaling_default = PAPPL_SCALING_AUTO;
  data->sides_supported = PAPPL_SIDES_ONE_SIDED;
  data->sides_default = PAPPL_SIDES_ONE_SIDED;
  data->orient_default = IPP_ORIENT_PORTRAIT;

  const int dpi = resolution_of(ppd.get());
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = dpi;
  data->x_default = data->y_default = dpi;
  data->borderless = true;
  data->left_right = data->bottom_top = 0;

  // Media: the PPD's sizes, and its custom size range.
  data->num_media = 0;
  const char *default_size = attr_value(ppd.get(), "DefaultPageSize");
  // Two places stay free for the smallest and largest custom size added after the loop.
  for (int i = 0; i < ppd->num_sizes && data->num_media < PAPPL_MAX_MEDIA - 2; ++i) {
    const ppd_size_t &size = ppd->sizes[i];
    // The custom entry is no fixed size; its range is added from custom_min and custom_max below.
    if (std::strcmp(size.name, "Custom") == 0) continue;
    std::string media = media_keyword(size);
    if (media.empty()) continue;
    const char *keyword = keep(std::move(media));
    data->media[data->num_media++] = keyword;
    if (default_size != nullptr && std::strcmp(default_size, size.name) == 0) {
      std::snprintf(data->media_default.size_name, sizeof data->media_default.size_name, "%s", keyword);
      data->media_default.size_width = PWG_FROM_POINTS(size.width);
      data->media_default.size_length = PWG_FROM_POINTS(size.length);
    }
  }
  // The pair of names, one with "min" and one with "max", is how a range of custom sizes is
  // expressed to PAPPL.
  if (ppd->variable_sizes) {
    char name[128];
    pwgFormatSizeName(name, sizeof name, "custom", "min", PWG_FROM_POINTS(ppd->custom_min[0]),
                      PWG_FROM_POINTS(ppd->custom_min[1]), nullptr);
    data->media[data->num_media++] = keep(name);
    pwgFormatSizeName(name, sizeof name, "custom", "max", PWG_FROM_POINTS(ppd->custom_max[0]),
                      PWG_FROM_POINTS(ppd->custom_max[1]), nullptr);
    data->media[data->num_media++] = keep(name);
  }
  // If no size in the list matched DefaultPageSize, the first one serves as the default.
  if (data->media_default.size_name[0] == '\0' && data->num_media > 0 && ppd->num_sizes > 0) {
    std::snprintf(data->media_default.size_name, sizeof data->media_default.size_name, "%s", data->media[0]);
    data->media_default.size_width = PWG_FROM_POINTS(ppd->sizes[0].width);
    data->media_default.size_length = PWG_FROM_POINTS(ppd->sizes[0].length);
  }
  data->num_source = 1;
  data->source[0] = dev_type == model::kEscPos ? "main-roll" : "main";
  std::snprintf(data->media_default.source, sizeof data->media_default.source, "%s", data->source[0]);
  data->num_type = 1;
  data->type[0] = dev_type == model::kEscPos ? "continuous" : "labels";
  std::snprintf(data->media_default.type, sizeof data->media_default.type, "%s", data->type[0]);

  if (ppd_option_t *tracking = ppdFindOption(ppd.get(), "MediaTracking")) {
    int bits = 0;
    // Each choice adds its flag, so a PPD with the values 0, 1 and 2 supports continuous, gap and
    // mark tracking together.
    for (int v : numeric_choices(tracking)) bits |= tracking_of(v);
    data->tracking_supported = static_cast<pappl_media_tracking_t>(bits);
    data->media_default.tracking = tracking_of(std::atoi(tracking->defchoice));
  }
  // Offsets in dots become hundredths of millimetres at the model's resolution.
  auto offset_range = [&](const char *keyword, int range[2], int *default_value) {
    ppd_option_t *option = ppdFindOption(ppd.get(), keyword);
    if (option == nullptr) return;
    const std::vector<int> dots = numeric_choices(option);
    range[0] = 0;
    // 80 dots at 203 dpi give 1000, or 10 mm, and filter_options turns 1000 back into 80. The
    // division rounds down here and the way back rounds to the nearest dot.
    range[1] = *std::max_element(dots.begin(), dots.end()) * 2540 / dpi;
    *default_value = dots[default_index(option)] * 2540 / dpi;
  };
  offset_range("Horizontal", data->left_offset_supported, &data->media_default.left_offset);
  offset_range("Vertical", data->top_offset_supported, &data->media_default.top_offset);
  // Copied only now that size, source, type, tracking and offsets are filled in; a default changed
  // below this line would not reach the loaded media.
  data->media_ready[0] = data->media_default;

  // At least two choices are needed, as the percentage is found by dividing by one less than their
  // number.
  if (ppd_option_t *darkness = ppdFindOption(ppd.get(), "Darkness"); darkness != nullptr && darkness->num_choices > 1) {
    data->darkness_supported = darkness->num_choices;
    // The default's position as a rounded percentage: position 8 of 16 choices gives (800 + 7) /
    // 15 = 53, which filter_options maps back to 8.
    data->darkness_configured = (default_index(darkness) * 100 + (darkness->num_choices - 1) / 2) / (darkness->num_choices - 1);
    data->darkness_default = 0;
  }
  if (ppd_option_t *speed = ppdFindOption(ppd.get(), "PrintSpeed"); speed != nullptr && speed->num_choices > 0) {
    const std::vector<int> values = numeric_choices(speed);
    // The range spans the smallest to the largest choice, whatever their order in the PPD. Values
    // between two choices are settled by nearest when a job is printed.
    data->speed_supported[0] = *std::min_element(values.begin(), values.end()) * kSpeedUnit;
    data->speed_supported[1] = *std::max_element(values.begin(), values.end()) * kSpeedUnit;
    data->speed_default = values[default_index(speed)] * kSpeedUnit;
  }

  // Vendor attributes: the other PPD options, with the choices' texts as keywords.
  *attrs = ippNew();
  // Get-Printer-Attributes answers with the attributes asked for, not with preferred ones; pages
  // are printed as they come (no rendering intent, one side).
  ippAddBoolean(*attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr, "auto");
  ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr, "auto");
  ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", nullptr, "normal");
  data->num_vendor = 0;
  for (int g = 0; g < ppd->num_groups; ++g)
    for (int o = 0; o < ppd->groups[g].num_options; ++o) {
      ppd_option_t *option = ppd->groups[g].options + o;
      // Mapped options are left out because PAPPL's own attributes carry them. Options beyond
      // PAPPL_MAX_VENDOR are not offered.
      if (is_mapped(option->keyword) || option->num_choices == 0 || data->num_vendor >= PAPPL_MAX_VENDOR) continue;
      const std::string name = attribute_of(option->keyword);
      const std::vector<std::string> keywords = choice_keywords(option);
      // These pointers lead into keywords, which must neither change nor go away until the
      // attributes below are added.
      std::vector<const char *> values;
      for (const std::string &k : keywords) values.push_back(k.c_str());
      // The driver data stores just the pointer, so the name goes into the pool, while the
      // attributes receive their own copies.
      data->vendor[data->num_vendor++] = keep(name);
      ippAddStrings(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, (name + "-supported").c_str(),
                    static_cast<int>(values.size()), nullptr, values.data());
      // default_index and choice_keywords count in the same order, so the position of the PPD's
      // default selects its keyword.
      ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, (name + "-default").c_str(), nullptr,
                   values[static_cast<size_t>(default_index(option))]);
    }
  return true;
}

// The paper (labels or roll) as the printer's one supply; its level is unknown until a printer
// reports it.
void set_supplies(pappl_printer_t *printer) {
  pappl_supply_t supply{};
  supply.color = PAPPL_SUPPLY_COLOR_NO_COLOR;
  std::snprintf(supply.description, sizeof supply.description, "Paper");
  supply.is_consumed = true;
  // -1 is PAPPL's value for an unknown level.
  supply.level = -1;
  supply.type = PAPPL_SUPPLY_TYPE_OTHER;
  papplPrinterSetSupplies(printer, 1, &supply);
  // Only portable printers depend on the configuration, so only they get the link and an initial
  // state from it.
  if (is_portable(printer)) {
    papplPrinterAddLink(printer, "Protocol configuration", kConfigPage,
                        static_cast<pappl_loptions_t>(PAPPL_LOPTIONS_NAVIGATION | PAPPL_LOPTIONS_STATUS));
    show_config_state(printer);
  }
}

// Registers the page once for the whole system, whereas set_supplies adds a link to it for each
// portable printer.
void add_resources(pappl_system_t *system) {
  papplSystemAddResourceCallback(system, kConfigPage, "text/html", config_page, nullptr);
}

const char *autoadd_callback(const char *, const char *, const char *device_id, void *cbdata) {
  // cbdata must be the list that load_drivers returned; without it or a device ID no driver is
  // chosen.
  if (device_id == nullptr || cbdata == nullptr) return nullptr;
  const auto *drivers = static_cast<const std::vector<pappl_pr_driver_t> *>(cbdata);
  const int num = static_cast<int>(drivers->size());
  cups_option_t *want = nullptr;
  const int num_want = papplDeviceParseID(device_id, &want);
  const char *mdl = cupsGetOption("MDL", num_want, want);
  const char *match = nullptr;
  // Stops at the first driver whose MDL equals the device's exactly. A device ID without MDL
  // matches none, and a driver without a device ID is passed over.
  for (int i = 0; i < num && mdl != nullptr && match == nullptr; ++i) {
    const pappl_pr_driver_t &d = (*drivers)[static_cast<size_t>(i)];
    if (d.device_id == nullptr) continue;
    cups_option_t *have = nullptr;
    const int num_have = papplDeviceParseID(d.device_id, &have);
    const char *model = cupsGetOption("MDL", num_have, have);
    // The name comes from the keep pool, so it remains valid after the parsed options are freed.
    if (model != nullptr && std::strcmp(model, mdl) == 0) match = d.name;
    cupsFreeOptions(num_have, have);
  }
  // Freed after the loop because mdl points into these options.
  cupsFreeOptions(num_want, want);
  return match;
}

}  // namespace kelvo::app
