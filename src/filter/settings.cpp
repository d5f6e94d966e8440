// Job settings: the printer model and defaults from the queue's PPD, then the job's options.
#include <cups/ppd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// A setting that both the PPD ("Default<Name>") and the job options ("<Name>") may set.
struct Setting {
  const char *ppd_keyword;  // nullptr: job option only
  const char *option;       // nullptr: PPD only
  void (*store)(JobSettings &, const char *);
};

#define KV_I16(field) [](JobSettings &s, const char *v) { s.field = low16(v); }
#define KV_I32(field) [](JobSettings &s, const char *v) { s.field = parse_int(v); }

// The PPD keywords in the order they are looked up.
const Setting kPpdKeywords[] = {
    {"DefaultPageSize", nullptr, nullptr},
    {"DefaultDarkness", nullptr, KV_I16(darkness)},
    {"DefaultPrintSpeed", nullptr, KV_I16(printSpeed)},
    {"DefaultHorizontal", nullptr, KV_I16(horizontal)},
    {"DefaultVertical", nullptr, KV_I16(vertical)},
    {"DefaultMediaTracking", nullptr, KV_I32(mediaTracking)},
    {"DefaultPrintMode", nullptr, KV_I16(printMode)},
    {"DefaultColourDarkness", nullptr, KV_I16(colourDarkness)},
    {"DefaultColorPrintModel", nullptr, KV_I32(colorPrintModel)},
    {"DefaultSilentPrint", nullptr, KV_I16(silentPrint)},
    {"DefaultResolution", nullptr, KV_I32(resolution)},
    {"DefaultCashDrawer", nullptr, KV_I32(cashDrawer)},
    {"DefaultBlankSpace", nullptr, KV_I32(blankSpace)},
    {"DefaultFeedDist", nullptr, KV_I32(feedDist)},
    {"DefaultCutting", nullptr, KV_I32(cutting)},
    {"DefaultBeeper", nullptr, KV_I32(beeper)},
    {"DefaultPrinterModel", nullptr,
     [](JobSettings &, const char *v) { devType = static_cast<uint32_t>(parse_int(v)); }},
    {"DefaultMaxWidthMM", nullptr, KV_I32(maxWidthMM)},
    {"DefaultIsCompressie", nullptr, KV_I16(isCompressie)},
};

// The job options in the order they are compared.
const Setting kJobOptions[] = {
    {nullptr, "Darkness", KV_I16(darkness)},
    {nullptr, "PrintSpeed", KV_I16(printSpeed)},
    {nullptr, "Horizontal", KV_I16(horizontal)},
    {nullptr, "Vertical", KV_I16(vertical)},
    {nullptr, "MediaTracking", KV_I32(mediaTracking)},
    {nullptr, "PrintMode", KV_I16(printMode)},
    {nullptr, "ColourDarkness", KV_I16(colourDarkness)},
    {nullptr, "ColorPrintModel", KV_I32(colorPrintModel)},
    {nullptr, "SilentPrint", KV_I16(silentPrint)},
    {nullptr, "CashDrawer", KV_I32(cashDrawer)},
    {nullptr, "BlankSpace", KV_I32(blankSpace)},
    {nullptr, "FeedDist", KV_I32(feedDist)},
    {nullptr, "Cutting", KV_I32(cutting)},
    {nullptr, "Beeper", KV_I32(beeper)},
};

#undef KV_I16
#undef KV_I32

// The range of the numeric choices the queue's PPD offers for each job option (same order);
// `known` false when the PPD has no such option or no numeric choice for it. Written while the
// PPD is read.
struct ChoiceRange {
  bool known = false;
  int32_t low = 0, high = 0;
};
ChoiceRange g_choice_ranges[std::size(kJobOptions)];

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
  for (size_t k = 0; k < std::size(kJobOptions); ++k) {
    ChoiceRange range;
    if (ppd_option_t *option = ppdFindOption(ppd, kJobOptions[k].option)) {
      for (int c = 0; c < option->num_choices; ++c) {
        int32_t v = 0;
        if (!numeric_choice(option->choices[c].choice, v)) continue;
        range.low = range.known ? std::min(range.low, v) : v;
        range.high = range.known ? std::max(range.high, v) : v;
        range.known = true;
      }
    }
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
    const std::string line = "WARNING: option " + std::string(kJobOptions[k].option) + "=" + shown(value) +
                             " is outside the PPD's choices (" + std::to_string(range.low) + " to " +
                             std::to_string(range.high) + "); " + std::to_string(used) + " used";
    std::fprintf(stderr, "%s\n", line.c_str());
    writeLogString("%s", line.c_str());
  }
  return std::to_string(used);
}

void apply_kvattr(JobSettings &s, const char *spec, const char *value) {
  if (std::strcmp(spec, "PrinterModel") == 0) {
    if (const kelvo::Model *model = kelvo::find_model(value)) devType = model->dev_type;
  } else if (std::strcmp(spec, "PrinterMaxWidthMM") == 0) {
    s.maxWidthMM = parse_int(value);
  } else if (std::strcmp(spec, "CompressiePrint") == 0) {
    s.isCompressie = low16(value);
  } else if (std::strcmp(spec, "NoCompressie") == 0) {
    s.noCompressie = static_cast<uint64_t>(parse_long(value));
  } else if (std::strcmp(spec, "Compressie") == 0) {
    s.compressie = static_cast<uint64_t>(parse_long(value));
  }
}

void log_ppd_summary(const JobSettings &s) {
  writeLogString("Default PageSize:%dx%d", s.pageWidthMM, s.pageHeightMM);
  writeLogString("Default Darkness:%d", s.darkness);
  writeLogString("Default Speed:%d", s.printSpeed);
  writeLogString("ppdfile Horizontal:%d", s.horizontal);
  writeLogString("Default Vertical:%d", s.vertical);
  writeLogString("Default MediaTracking:%d", s.mediaTracking);
  writeLogString("Default Mode:%d", s.printMode);
  writeLogString("Default ColourDarkness:%d", s.colourDarkness);
  writeLogString("Default ColorPrintModel:%d", s.colorPrintModel);
  writeLogString("Default SilentPrint:%d", s.silentPrint);
  writeLogString("Default DefaultResolution:%d", s.resolution);
  writeLogString("Default isCompressie:%d", s.isCompressie);
  writeLogString("Default DefaultMaxWidthMM:%d", s.maxWidthMM);
  writeLogString("Default Printer Model:%d", static_cast<int>(devType));
  writeLogString("Default Cash Drawer:%d", s.cashDrawer);
  writeLogString("Default Blank Space:%d", s.blankSpace);
  writeLogString("Default Feed Dist:%d", s.feedDist);
  writeLogString("Default Cutting:%d", s.cutting);
  writeLogString("Default Beeper:%d", s.beeper);
}

void log_job_summary(const JobSettings &s) {
  writeLogString("User Choose PageSize:%dx%d", s.pageWidthMM, s.pageHeightMM);
  writeLogString("User Choose Darkness:%d", s.darkness);
  writeLogString("User Choose Speed:%d", s.printSpeed);
  writeLogString("User Choose Horizontal:%d", s.horizontal);
  writeLogString("User Choose Vertical:%d", s.vertical);
  writeLogString("User Choose MediaTracking:%d", s.mediaTracking);
  writeLogString("User Choose Mode:%d", s.printMode);
  writeLogString("User Choose ColourDarkness:%d", s.colourDarkness);
  writeLogString("User Choose ColorPrintModel:%d", s.colorPrintModel);
  writeLogString("User Choose SilentPrint:%d", s.silentPrint);
  writeLogString("User Choose  CashDrawer:%d", s.cashDrawer);
  writeLogString("User Choose  BlankSpace:%d", s.blankSpace);
  writeLogString("User Choose  FeedDist:%d", s.feedDist);
  writeLogString("User Choose  Cutting:%d", s.cutting);
  writeLogString("User Choose  Beeper:%d", s.beeper);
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

  for (const Setting &k : kPpdKeywords) {
    if (std::strcmp(k.ppd_keyword, "DefaultMaxWidthMM") == 0) s.maxWidthMM = -1;
    ppd_attr_t *attr = ppdFindAttr(ppd, k.ppd_keyword, nullptr);
    if (attr == nullptr) continue;
    if (std::strcmp(k.ppd_keyword, "DefaultPrinterModel") == 0)
      writeLogString("Printer Model %s:%s", k.ppd_keyword, shown(attr->value).c_str());
    else
      writeLogString("ppdfile %s:%s", k.ppd_keyword, shown(attr->value).c_str());
    if (k.store != nullptr) k.store(s, attr->value);
  }

  s.noCompressie = 300000;
  s.compressie = 64000;
  for (ppd_attr_t *attr = ppdFindAttr(ppd, "KVAttr", nullptr); attr != nullptr;
       attr = ppdFindNextAttr(ppd, "KVAttr", nullptr)) {
    writeLogString("KVAttr: [%s] = [%s]", shown(attr->spec).c_str(), shown(attr->value).c_str());
    apply_kvattr(s, attr->spec, attr->value);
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

  bool taken[std::size(kJobOptions)] = {};
  bool page_size_taken = false;
  for (int i = 0; i < num_options && options != nullptr; ++i) {
    const char *name = options[i].name, *value = options[i].value;
    writeLogString("%d、%s:%s", i, shown(name).c_str(), shown(value).c_str());
    if (name == nullptr) continue;
    if (std::strcmp(name, "PageSize") == 0) {
      if (!page_size_taken) {
        page_size_taken = true;
        writeLogString("PageSize=%s", name);
        writeLogString("page_size=%s", shown(value).c_str());
      }
      continue;
    }
    for (size_t k = 0; k < std::size(kJobOptions); ++k) {
      if (std::strcmp(name, kJobOptions[k].option) != 0) continue;
      if (!taken[k]) {
        taken[k] = true;
        kJobOptions[k].store(s, clamped_option(k, value).c_str());
      }
      break;
    }
  }
  log_job_summary(s);
}
