// The printer application's drivers: one a model, described by the model's PPD (its media, darkness,
// speed, offsets and options), printing through rastertokelvo so both paths send the same bytes.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

namespace kelvo::app {

struct Paths {
  std::string ppd_dir;  // the compiled kelvo-*.ppd files
  std::string filter;   // rastertokelvo
};

// Reads the PPD folder: one driver a kelvo-*.ppd (name: the file name without ".ppd"). The
// returned entries and their strings live until the process ends.
std::vector<pappl_pr_driver_t> load_drivers(const Paths &paths);

// PAPPL's driver callback: fills the driver data and the vendor attributes from the driver's PPD.
bool driver_callback(pappl_system_t *system, const char *driver_name, const char *device_uri,
                     const char *device_id, pappl_pr_driver_data_t *data, ipp_t **attrs, void *cbdata);

// The job options rastertokelvo gets for a job: the printer's and the job's settings as the PPD's
// option keywords ("Darkness=8 PrintSpeed=4 ...").
std::string filter_options(pappl_printer_t *printer, const pappl_pr_options_t &options);

// Gives a printer its supplies (the paper); a portable model also its protocol configuration
// state and a link to the page that explains it.
void set_supplies(pappl_printer_t *printer);

// The application's own web pages (the protocol configuration's state).
void add_resources(pappl_system_t *system);

// PAPPL's auto-add callback: the driver whose 1284 device ID names the same model, or null.
const char *autoadd_callback(const char *device_info, const char *device_uri, const char *device_id,
                             void *cbdata);

}  // namespace kelvo::app
