// The figures of the Download page: per-file percent, speed, total progress, time left, and
// the time-left text. Pure computations on the download worker; any thread.
#pragma once

#include <string>

namespace corvalen {

// Whole seconds as "59s", "1m 0s" or "25h 1m"; the fractions are dropped, negative values
// keep their sign in seconds, and infinity or NaN give "0s". Beyond the 64-bit range the
// hours are still written exactly.
std::string format_time(double s);

// trunc(downloaded / total * 100) in double precision, not clamped at 100 (a decoded body may
// outgrow its Content-Length). 0 when total is not above 0; saturates at the long long range.
long long file_percent(long long downloaded, long long total);

// The share of entries before `index`, truncated the same way (29 of 50 gives 57, not 58).
long long header_total_percent(long long index, long long total_files);

struct ChunkFigures {
  long long percent;
  double speed;           // MiB per second since the file began
  double progress_total;  // entries done plus the current one in hundredths
  bool writes_lines;      // the time line and the total line are written
  double remaining;       // seconds; valid when writes_lines
  double total_percent;   // valid when writes_lines
};

// `elapsed` and `elapsed_global` are seconds since the file began and since the run began.
ChunkFigures chunk_figures(long long downloaded, long long total, double elapsed,
                           double elapsed_global, long long current_index, long long total_files);

}  // namespace corvalen
