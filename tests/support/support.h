// Shared test helpers, one include for all:
//   fixtures.h       temporary directories, files, PPDs (make_ppd, data_path), the private log
//                    folder and ScopedLogDir, log messages, hex dumps
//   raster_writer.h  CUPS raster pages through libcups, raw streams for malformed headers, and
//                    pages read back
//   filter_runner.h  the built rastertokelvo run as CUPS runs it, and any other command
//   patterns.h       page contents shared by the tests and the raster-writer tool
#pragma once

#include "support/filter_runner.h"
#include "support/fixtures.h"
#include "support/patterns.h"
#include "support/raster_writer.h"
