// Clocks of the benchmark programs: wall time, this process's CPU time, faults and peak memory.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace bench {

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline rusage self_usage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru;
}

inline double cpu_seconds() {
  const rusage ru = self_usage();
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline long minor_faults() { return self_usage().ru_minflt; }
inline long peak_rss_kib() { return self_usage().ru_maxrss; }

}  // namespace bench
