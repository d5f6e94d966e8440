// Job settings: the printer model and defaults from the queue's PPD, then the job's options.
#include <cups/ppd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>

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

using kelvo::filter::parse_int;
using kelvo::filter::parse_long;

// i16 fields keep the low 16 bits of the number.
int16_t low16(const char *text) { return static_cast<int16_t>(static_cast<uint16_t>(parse_int(text) & 0xFFFF)); }

const char *or_null(const char *text) { return text != nullptr ? text : "(null)"; }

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

// The numeric choices of one option of the queue's PPD: the model's range and its default.
struct ChoiceRange {
  bool found = false;
  int32_t min = 0, max = 0, def = 0;
};

ChoiceRange ppd_choice_range(const char *keyword) {
  ChoiceRange r;
  const char *path = std::getenv("PPD");
  ppd_file_t *ppd = path != nullptr ? ppdOpenFile(path) : nullptr;
  if (ppd == nullptr) return r;
  ppd_option_t *option = ppdFindOption(ppd, keyword);
  for (int i = 0; option != nullptr && i < option->num_choices; ++i) {
    const int32_t v = parse_int(option->choices[i].choice);
    r.min = r.found ? std::min(r.min, v) : v;
    r.max = r.found ? std::max(r.max, v) : v;
    r.found = true;
  }
  if (r.found) r.def = std::clamp(parse_int(option->defchoice), r.min, r.max);
  ppdClose(ppd);
  return r;
}

// Models whose PrintSpeed is in inches a second; the others take speed levels of their own.
bool speed_in_inches(uint32_t dev_type) {
  return dev_type == 161 || dev_type == 162 || dev_type == 191 || dev_type == 193;
}

// IPP's print-darkness (-100 lightest, 0 the printer's default, 100 darkest) on the PPD's
// Darkness range: 0 is the PPD default, each side scaled to its end of the range.
void apply_print_darkness(JobSettings &s, const char *value) {
  const ChoiceRange r = ppd_choice_range("Darkness");
  if (!r.found) {
    writeLogString("print-darkness=%s not used: the model has no Darkness", or_null(value));
    return;
  }
  const int32_t level = std::clamp(parse_int(value), -100, 100);
  const double span = level >= 0 ? r.max - r.def : r.def - r.min;
  s.darkness = static_cast<int16_t>(r.def + std::lround(level * span / 100.0));
  writeLogString("print-darkness=%s: Darkness %d (%d to %d, default %d)", or_null(value), s.darkness, r.min, r.max,
                 r.def);
}

// IPP's print-speed, in hundredths of a millimetre a second (2540 = 1 in/s), as the nearest
// speed in inches a second that the PPD offers.
void apply_print_speed(JobSettings &s, const char *value) {
  const ChoiceRange r = ppd_choice_range("PrintSpeed");
  if (!r.found || !speed_in_inches(devType)) {
    writeLogString("print-speed=%s not used: the model has no PrintSpeed in inches a second", or_null(value));
    return;
  }
  const long inches = std::lround(std::max(0, parse_int(value)) / 2540.0);
  s.printSpeed = static_cast<int16_t>(std::clamp<long>(inches, r.min, r.max));
  writeLogString("print-speed=%s: PrintSpeed %d (%d to %d)", or_null(value), s.printSpeed, r.min, r.max);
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
  writeLogString("PPD=%s", or_null(path));
  ppd_file_t *ppd = path != nullptr ? ppdOpenFile(path) : nullptr;
  if (ppd == nullptr) {
    writeLogString("can't param ppdfile");
    return;
  }
  writeLogString("module_number:%d", ppd->model_number);

  for (const Setting &k : kSettings) {
    if (k.unset != nullptr) k.unset(s);
    ppd_attr_t *attr = ppdFindAttr(ppd, k.ppd_keyword, nullptr);
    if (attr == nullptr) continue;
    writeLogString(k.found_text, k.ppd_keyword, or_null(attr->value));
    if (k.store != nullptr) k.store(s, attr->value);
  }

  s.noCompressie = kelvo::kDefaultNoCompressie;
  s.compressie = kelvo::kDefaultCompressie;
  for (ppd_attr_t *attr = ppdFindAttr(ppd, "KVAttr", nullptr); attr != nullptr;
       attr = ppdFindNextAttr(ppd, "KVAttr", nullptr)) {
    writeLogString("KVAttr: [%s] = [%s]", attr->spec, or_null(attr->value));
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
    writeLogString("%d、%s:%s", i, or_null(name), or_null(value));
    if (name == nullptr) continue;
    for (size_t k = 0; k < std::size(kSettings); ++k) {
      if (kSettings[k].option == nullptr || std::strcmp(name, kSettings[k].option) != 0) continue;
      // The first entry of an option counts.
      if (!taken[k]) {
        taken[k] = true;
        if (is_page_size(kSettings[k])) {  // logged, the page loop takes the size from the raster
          writeLogString("PageSize=%s", name);
          writeLogString("page_size=%s", or_null(value));
        } else {
          kSettings[k].store(s, value);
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
