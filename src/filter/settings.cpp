// Job settings: the printer model and defaults from the queue's PPD, then the job's options.
#include <cups/ppd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/job_settings.h"
#include "common/models.h"
#include "filter/filter_internal.h"
#include "kelvo/filter.h"

// libcups marks its PPD API deprecated, but a queue's PPD is where CUPS keeps the printer's settings.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Written only while the settings are read (set_pstops_with_ppd); read by the page loop and the
// generators.
extern "C" {
KELVO_API uint32_t devType = 1;
}

namespace kelvo::filter {

double g_ppd_longest_page = 0;
std::string g_ppd_error;

std::string loggable(const char *text) {
  if (text == nullptr) return "(null)";
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += *p;
    }
  }
  return out;
}

long parse_long(const char *text) {
  if (text == nullptr) return 0;
  errno = 0;
  return std::strtol(text, nullptr, 10);  // clamps to LONG_MIN / LONG_MAX on overflow
}

int32_t parse_int(const char *text) {
  const long value = parse_long(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace kelvo::filter

namespace {

using kelvo::filter::loggable;
using kelvo::filter::parse_int;
using kelvo::filter::parse_long;

// i16 fields keep the low 16 bits of the number.
int16_t low16(const char *text) { return static_cast<int16_t>(static_cast<uint16_t>(parse_int(text) & 0xFFFF)); }

// A value from the PPD, the options or the command line, as the log shows it.
std::string shown(const char *text) { return loggable(text); }

// One job setting: its PPD keyword and job option, how a value is stored, and its lines in the
// two summaries of the log.
struct Setting {
  const char *ppd_keyword;  // looked up in this table's order
  const char *option;       // nullptr: PPD only
  void (*store)(JobSettings &, const char *);  // nullptr: logged, not stored
  int (*value)(const JobSettings &);            // the value the summaries show
  int summary;              // place in the PPD summary
  const char *ppd_text;     // the PPD summary line
  const char *job_text;     // the job summary line (in this table's order); nullptr: none
  const char *found_text = "ppdfile %s:%s";  // logged when the PPD has the keyword
  void (*unset)(JobSettings &) = nullptr;    // applied before the lookup, whether found or not
};

#define KV_I16(field) [](JobSettings &s, const char *v) { s.field = low16(v); }
#define KV_I32(field) [](JobSettings &s, const char *v) { s.field = parse_int(v); }
#define KV_GET(field) [](const JobSettings &s) { return static_cast<int>(s.field); }

constexpr Setting kSettings[] = {
    {"DefaultPageSize", "PageSize", nullptr, nullptr, 0, "Default PageSize:%dx%d", "User Choose PageSize:%dx%d"},
    {"DefaultDarkness", "Darkness", KV_I16(darkness), KV_GET(darkness), 1, "Default Darkness:%d",
     "User Choose Darkness:%d"},
    {"DefaultPrintSpeed", "PrintSpeed", KV_I16(printSpeed), KV_GET(printSpeed), 2, "Default Speed:%d",
     "User Choose Speed:%d"},
    {"DefaultHorizontal", "Horizontal", KV_I16(horizontal), KV_GET(horizontal), 3, "ppdfile Horizontal:%d",
     "User Choose Horizontal:%d"},
    {"DefaultVertical", "Vertical", KV_I16(vertical), KV_GET(vertical), 4, "Default Vertical:%d",
     "User Choose Vertical:%d"},
    {"DefaultMediaTracking", "MediaTracking", KV_I32(mediaTracking), KV_GET(mediaTracking), 5,
     "Default MediaTracking:%d", "User Choose MediaTracking:%d"},
    {"DefaultPrintMode", "PrintMode", KV_I16(printMode), KV_GET(printMode), 6, "Default Mode:%d",
     "User Choose Mode:%d"},
    {"DefaultColourDarkness", "ColourDarkness", KV_I16(colourDarkness), KV_GET(colourDarkness), 7,
     "Default ColourDarkness:%d", "User Choose ColourDarkness:%d"},
    {"DefaultColorPrintModel", "ColorPrintModel", KV_I32(colorPrintModel), KV_GET(colorPrintModel), 8,
     "Default ColorPrintModel:%d", "User Choose ColorPrintModel:%d"},
    {"DefaultSilentPrint", "SilentPrint", KV_I16(silentPrint), KV_GET(silentPrint), 9, "Default SilentPrint:%d",
     "User Choose SilentPrint:%d"},
    {"DefaultResolution", nullptr, KV_I32(resolution), KV_GET(resolution), 10, "Default DefaultResolution:%d",
     nullptr},
    {"DefaultCashDrawer", "CashDrawer", KV_I32(cashDrawer), KV_GET(cashDrawer), 14, "Default Cash Drawer:%d",
     "User Choose  CashDrawer:%d"},
    {"DefaultBlankSpace", "BlankSpace", KV_I32(blankSpace), KV_GET(blankSpace), 15, "Default Blank Space:%d",
     "User Choose  BlankSpace:%d"},
    {"DefaultFeedDist", "FeedDist", KV_I32(feedDist), KV_GET(feedDist), 16, "Default Feed Dist:%d",
     "User Choose  FeedDist:%d"},
    {"DefaultCutting", "Cutting", KV_I32(cutting), KV_GET(cutting), 17, "Default Cutting:%d",
     "User Choose  Cutting:%d"},
    {"DefaultBeeper", "Beeper", KV_I32(beeper), KV_GET(beeper), 18, "Default Beeper:%d", "User Choose  Beeper:%d"},
    {"DefaultPrinterModel", nullptr, [](JobSettings &, const char *v) { devType = static_cast<uint32_t>(parse_int(v)); },
     [](const JobSettings &) { return static_cast<int>(devType); }, 13, "Default Printer Model:%d", nullptr,
     "Printer Model %s:%s"},
    {"DefaultMaxWidthMM", nullptr, KV_I32(maxWidthMM), KV_GET(maxWidthMM), 12, "Default DefaultMaxWidthMM:%d",
     nullptr, "ppdfile %s:%s", [](JobSettings &s) { s.maxWidthMM = -1; }},  // no keyword: no limit
    {"DefaultIsCompressie", nullptr, KV_I16(isCompressie), KV_GET(isCompressie), 11, "Default isCompressie:%d",
     nullptr},
};

#undef KV_I16
#undef KV_I32
#undef KV_GET

// Every setting has its own place in the PPD summary.
constexpr bool summary_places_unique() {
  for (const Setting &a : kSettings) {
    int same = 0;
    for (const Setting &b : kSettings) same += a.summary == b.summary;
    if (same != 1 || a.summary < 0 || a.summary >= static_cast<int>(std::size(kSettings))) return false;
  }
  return true;
}
static_assert(summary_places_unique());

// Settings of the KVAttr lines ("*KVAttr <spec>: value").
struct Attribute {
  const char *spec;
  void (*store)(JobSettings &, const char *);
};
const Attribute kAttributes[] = {
    {"PrinterModel",
     [](JobSettings &, const char *v) {
       if (const kelvo::Model *model = kelvo::find_model(v)) devType = model->dev_type;
     }},
    {"PrinterMaxWidthMM", [](JobSettings &s, const char *v) { s.maxWidthMM = parse_int(v); }},
    {"CompressiePrint", [](JobSettings &s, const char *v) { s.isCompressie = low16(v); }},
    {"NoCompressie", [](JobSettings &s, const char *v) { s.noCompressie = static_cast<uint64_t>(parse_long(v)); }},
    {"Compressie", [](JobSettings &s, const char *v) { s.compressie = static_cast<uint64_t>(parse_long(v)); }},
};

bool is_page_size(const Setting &k) { return k.store == nullptr; }

// The range of the numeric choices the queue's PPD offers for each job option (kSettings order);
// `known` false when the PPD has no such option or no numeric choice for it. Written while the
// PPD is read.
struct ChoiceRange {
  bool known = false;
  int32_t low = 0, high = 0;
  int32_t def = 0;  // the PPD's default choice, within low and high
};
ChoiceRange g_choice_ranges[std::size(kSettings)];

// A choice keyword that is a whole decimal number.
bool numeric_choice(const char *text, int32_t &value) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

void read_choice_ranges(ppd_file_t *ppd) {
  for (size_t k = 0; k < std::size(kSettings); ++k) {
    ChoiceRange range;
    ppd_option_t *option = kSettings[k].option != nullptr && !is_page_size(kSettings[k])
                               ? ppdFindOption(ppd, kSettings[k].option)
                               : nullptr;
    for (int c = 0; option != nullptr && c < option->num_choices; ++c) {
      int32_t v = 0;
      if (!numeric_choice(option->choices[c].choice, v)) continue;
      range.low = range.known ? std::min(range.low, v) : v;
      range.high = range.known ? std::max(range.high, v) : v;
      range.known = true;
    }
    if (range.known) range.def = std::clamp(parse_int(option->defchoice), range.low, range.high);
    g_choice_ranges[k] = range;
  }
}

// Longest media or custom length of the PPD, in points.
double longest_page(const ppd_file_t *ppd) {
  double longest = 0;
  for (int i = 0; i < ppd->num_sizes; ++i) longest = std::max(longest, static_cast<double>(ppd->sizes[i].length));
  if (ppd->variable_sizes) longest = std::max(longest, static_cast<double>(ppd->custom_max[1]));
  return longest;
}

// The job option's value as stored: within the PPD's choices for it, with a warning when clamped.
std::string clamped_option(size_t k, const char *value) {
  const ChoiceRange &range = g_choice_ranges[k];
  if (!range.known) return value != nullptr ? value : "";
  const int32_t v = parse_int(value);
  const int32_t used = std::clamp(v, range.low, range.high);
  if (used != v) {
    const std::string line = "WARNING: option " + std::string(kSettings[k].option) + "=" + shown(value) +
                             " is outside the PPD's choices (" + std::to_string(range.low) + " to " +
                             std::to_string(range.high) + "); " + std::to_string(used) + " used";
    std::fprintf(stderr, "%s\n", line.c_str());
    writeLogString("%s", line.c_str());
  }
  return std::to_string(used);
}

void log_line(const char *text, const Setting &k, const JobSettings &s) {
  if (is_page_size(k)) writeLogString(text, s.pageWidthMM, s.pageHeightMM);
  else writeLogString(text, k.value(s));
}

void log_ppd_summary(const JobSettings &s) {
  for (int place = 0; place < static_cast<int>(std::size(kSettings)); ++place)
    for (const Setting &k : kSettings)
      if (k.summary == place) log_line(k.ppd_text, k, s);
}

void log_job_summary(const JobSettings &s) {
  for (const Setting &k : kSettings)
    if (k.job_text != nullptr) log_line(k.job_text, k, s);
}

// The PPD's numeric choices for a job option, read with the PPD.
const ChoiceRange &ppd_choice_range(const char *option) {
  static const ChoiceRange none;
  for (size_t k = 0; k < std::size(kSettings); ++k)
    if (kSettings[k].option != nullptr && std::strcmp(kSettings[k].option, option) == 0) return g_choice_ranges[k];
  return none;
}

// Models whose PrintSpeed is in inches a second; the others take speed levels of their own.
bool speed_in_inches(uint32_t dev_type) {
  return dev_type == 161 || dev_type == 162 || dev_type == 191 || dev_type == 193;
}

// IPP's print-darkness (-100 lightest, 0 the printer's default, 100 darkest) on the PPD's
// Darkness range: 0 is the PPD default, each side scaled to its end of the range.
void apply_print_darkness(JobSettings &s, const char *value) {
  const ChoiceRange &r = ppd_choice_range("Darkness");
  if (!r.known) {
    writeLogString("print-darkness=%s not used: the model has no Darkness", shown(value).c_str());
    return;
  }
  const int32_t level = std::clamp(parse_int(value), -100, 100);
  const double span = level >= 0 ? r.high - r.def : r.def - r.low;
  s.darkness = static_cast<int16_t>(r.def + std::lround(level * span / 100.0));
  writeLogString("print-darkness=%s: Darkness %d (%d to %d, default %d)", shown(value).c_str(), s.darkness, r.low, r.high,
                 r.def);
}

// IPP's print-speed, in hundredths of a millimetre a second (2540 = 1 in/s), as the nearest
// speed in inches a second that the PPD offers.
void apply_print_speed(JobSettings &s, const char *value) {
  const ChoiceRange &r = ppd_choice_range("PrintSpeed");
  if (!r.known || !speed_in_inches(devType)) {
    writeLogString("print-speed=%s not used: the model has no PrintSpeed in inches a second", shown(value).c_str());
    return;
  }
  const long inches = std::lround(std::max(0, parse_int(value)) / 2540.0);
  s.printSpeed = static_cast<int16_t>(std::clamp<long>(inches, r.low, r.high));
  writeLogString("print-speed=%s: PrintSpeed %d (%d to %d)", shown(value).c_str(), s.printSpeed, r.low, r.high);
}

// The IPP job attribute of the same meaning as a job option.
struct IppAttribute {
  const char *name;
  const char *option;  // the job option that wins over it
  void (*apply)(JobSettings &, const char *);
};
const IppAttribute kIppAttributes[] = {
    {"print-darkness", "Darkness", apply_print_darkness},
    {"print-speed", "PrintSpeed", apply_print_speed},
};

// The value of the first option of exactly this name, or null.
const char *find_option(const char *name, int num_options, cups_option_t *options) {
  for (int i = 0; i < num_options; ++i)
    if (options[i].name != nullptr && std::strcmp(options[i].name, name) == 0) return options[i].value;
  return nullptr;
}

// Applies the IPP attributes whose job option the job does not give.
void apply_ipp_attributes(JobSettings &s, int num_options, cups_option_t *options) {
  for (const IppAttribute &a : kIppAttributes) {
    if (find_option(a.option, num_options, options) != nullptr) continue;
    if (const char *value = find_option(a.name, num_options, options)) a.apply(s, value);
  }
}

}  // namespace

extern "C" void set_pstops_with_ppd(JobSettings *settings) {
  if (settings == nullptr) return;
  JobSettings &s = *settings;
  const char *path = std::getenv("PPD");
  writeLogString("PPD=%s", shown(path).c_str());
  kelvo::filter::g_ppd_error.clear();
  kelvo::filter::g_ppd_longest_page = 0;
  for (ChoiceRange &range : g_choice_ranges) range = ChoiceRange{};
  errno = 0;
  ppd_file_t *ppd = path != nullptr ? ppdOpenFile(path) : nullptr;
  if (ppd == nullptr) {
    writeLogString("can't param ppdfile");
    if (path == nullptr) {
      // Run by hand: the built-in defaults, those of the M20 portable model.
      writeLogString("no PPD set: the defaults of the M20 portable model are used");
      return;
    }
    // Under CUPS a queue without a usable PPD is broken: nothing may print as another model.
    const int open_errno = errno;
    int line = 0;
    const ppd_status_t status = ppdLastError(&line);
    std::string why = status == PPD_FILE_OPEN_ERROR && open_errno != 0 ? std::strerror(open_errno)
                                                                        : ppdErrorString(status);
    if (status != PPD_FILE_OPEN_ERROR && line > 0) why += " on line " + std::to_string(line);
    kelvo::filter::g_ppd_error = "Unable to open the queue's PPD file \"" + shown(path) + "\": " + why;
    return;
  }
  read_choice_ranges(ppd);
  kelvo::filter::g_ppd_longest_page = longest_page(ppd);
  writeLogString("module_number:%d", ppd->model_number);

  for (const Setting &k : kSettings) {
    if (k.unset != nullptr) k.unset(s);
    ppd_attr_t *attr = ppdFindAttr(ppd, k.ppd_keyword, nullptr);
    if (attr == nullptr) continue;
    writeLogString(k.found_text, k.ppd_keyword, shown(attr->value).c_str());
    if (k.store != nullptr) k.store(s, attr->value);
  }

  s.noCompressie = kelvo::kDefaultNoCompressie;
  s.compressie = kelvo::kDefaultCompressie;
  for (ppd_attr_t *attr = ppdFindAttr(ppd, "KVAttr", nullptr); attr != nullptr;
       attr = ppdFindNextAttr(ppd, "KVAttr", nullptr)) {
    writeLogString("KVAttr: [%s] = [%s]", shown(attr->spec).c_str(), shown(attr->value).c_str());
    for (const Attribute &a : kAttributes)
      if (std::strcmp(attr->spec, a.spec) == 0) a.store(s, attr->value);
  }

  log_ppd_summary(s);
  ppdClose(ppd);
}

extern "C" void set_pstops_options(JobSettings *settings, char **argv, int num_options, cups_option_t *options) {
  if (settings == nullptr || argv == nullptr) return;
  JobSettings &s = *settings;
  s.jobId = parse_int(argv[1]);
  s.user = argv[2];
  s.title = argv[3];
  s.copies = parse_int(argv[4]);
  set_pstops_with_ppd(settings);

  bool taken[std::size(kSettings)] = {};
  for (int i = 0; i < num_options && options != nullptr; ++i) {
    const char *name = options[i].name, *value = options[i].value;
    writeLogString("%d、%s:%s", i, shown(name).c_str(), shown(value).c_str());
    if (name == nullptr) continue;
    for (size_t k = 0; k < std::size(kSettings); ++k) {
      if (kSettings[k].option == nullptr || std::strcmp(name, kSettings[k].option) != 0) continue;
      // The first entry of an option counts.
      if (!taken[k]) {
        taken[k] = true;
        if (is_page_size(kSettings[k])) {  // logged, the page loop takes the size from the raster
          writeLogString("PageSize=%s", name);
          writeLogString("page_size=%s", shown(value).c_str());
        } else {
          kSettings[k].store(s, clamped_option(k, value).c_str());
        }
      }
      break;
    }
  }
  if (options != nullptr) apply_ipp_attributes(s, num_options, options);
  log_job_summary(s);
}

extern "C" void initJobSettings(JobSettings *settings, int64_t width, int64_t height, int32_t resolution) {
  if (settings == nullptr) return;
  *settings = JobSettings{};
  settings->copies = 1;
  settings->maxWidthMM = -1;
  settings->noCompressie = kelvo::kDefaultNoCompressie;
  settings->compressie = kelvo::kDefaultCompressie;
  settings->resolution = resolution > 0 ? resolution : 203;
  settings->pageWidthMM = kelvo::filter::millimetres(width, settings->resolution);
  settings->pageHeightMM = kelvo::filter::millimetres(height, settings->resolution);
}
