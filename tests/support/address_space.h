// For tests of allocation failures, run in a death-test child: caps the child's address space.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace kvtest {

// Limits the address space of this process to what it maps now plus `headroom` bytes. False
// when the current size cannot be read or the limit cannot be set.
inline bool limit_address_space(rlim_t headroom) {
  long pages = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
  return pages != 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace kvtest
