/*
 * Times four kinds of UI work from outside the UI thread and prints the figures as "name value"
 * lines. Each benchmark body wraps its call in timed_calls, which adds a median and the X server's
 * CPU time to the library's own mean. Collector gathers these by benchmark name, and
 * measure_micro_figures copies them into the result by the same names. The app must be running its
 * main loop throughout, since the calls hand their work to it.
 */
#include "micro_figures.h"

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download/ui_tasks.h"

namespace corvalen::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kChunk = 8192;
// At 8192 bytes a chunk this makes 2048 chunks a file.
constexpr long long kFileSize = 16LL << 20;  // the chunks of a default bench file
constexpr double kMinSeconds = 0.5;

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reorders the caller's samples, as nth_element only puts the middle one in place without a full
// sort. With an even count it takes the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The /proc entry of the X server process serving $DISPLAY (an Xvfb of this machine), whose
// CPU time tells what the drawing costs beyond the program's own thread.
std::optional<std::string> x_server_schedstat() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return std::nullopt;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = readdir(proc)) {
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    // The arguments in cmdline are separated by NUL bytes. Entries of /proc that are no process
    // have no such file and yield an empty list.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.size() < 2) continue;
    const std::string& program = args[0];
    // Compares the end of the program name, so a full path to Xvfb matches as well.
    const bool x_server = program.size() >= 4 && program.compare(program.size() - 4, 4, "Xvfb") == 0;
    // The display has to be an argument of its own and equal to $DISPLAY, which tells several
    // servers on one machine apart.
    if (x_server && std::find(args.begin() + 1, args.end(), display) != args.end()) {
      found = dir + "/schedstat";
      break;
    }
  }
  closedir(proc);
  return found;
}

// Microseconds of CPU the X server has used so far; 0 when it is not known.
double x_server_cpu_us() {
  // Looked up once and kept, even when nothing was found, so later calls do not scan /proc again.
  static const std::optional<std::string> path = x_server_schedstat();
  if (!path) return 0;
  std::ifstream in(*path);
  double ns = 0;
  in >> ns;
  // The first number in schedstat is the time spent on the CPU in nanoseconds.
  return ns / 1000;
}

// Times every call on its own as well, for the median, and counts the X server's CPU.
template <typename Call>
void timed_calls(benchmark::State& state, Call call) {
  std::vector<double> samples;
  // Space is reserved ahead, up to 4194304 samples, so the vector does not normally grow inside
  // the loop, where that would count towards the library's mean.
  samples.reserve(static_cast<std::size_t>(std::min<benchmark::IterationCount>(state.max_iterations, 1 << 22)));
  const double x_server_before = x_server_cpu_us();
  for (auto _ : state) {
    // The median covers the call alone, while the mean also includes these clock reads and the
    // storing of the sample.
    const Clock::time_point began = Clock::now();
    call();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  state.counters["median_us"] = median(samples);
  // The CPU time is taken over the whole loop and divided by its calls, since one call is too
  // short to read it around.
  state.counters["x_server_us"] = (x_server_cpu_us() - x_server_before) / static_cast<double>(state.iterations());
}

// Takes the place of the library's console reporter, whose tables would otherwise mix with the
// result lines on standard output.
class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // function_name is the name as registered; the full run name also carries suffixes for the
      // minimum time and real time, and the lookups below would miss it.
      MicroFigure& result = results[run.run_name.function_name];
      result.mean_us = run.GetAdjustedRealTime();
      const auto median = run.counters.find("median_us");
      if (median != run.counters.end()) result.median_us = median->second.value;
      const auto x_server = run.counters.find("x_server_us");
      if (x_server != run.counters.end()) result.x_server_us = x_server->second.value;
    }
  }
  std::map<std::string, MicroFigure> results;
};

void add(const char* name, void (*body)(benchmark::State&, InstallerApp*), InstallerApp& app) {
  // Real time is what counts because the work happens on the UI thread while the calling thread
  // waits. The microsecond unit set here is the one GetAdjustedRealTime reports in.
  benchmark::RegisterBenchmark(name, body, &app)->MinTime(kMinSeconds)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void empty_round_trip(benchmark::State& state, InstallerApp* app) {
  auto nothing = [](tk::Interp&) {};
  timed_calls(state, [&] { app->ui_thread->run(nothing); });
}

void label_and_redraw(benchmark::State& state, InstallerApp* app) {
  // Two texts of the time line's shape, so that every call changes the label.
  static const char* const kTexts[] = {"Velocidade: 104.17 MB/s  |  Tempo restante: 7s",
                                       "Velocidade: 104.18 MB/s  |  Tempo restante: 7s"};
  unsigned n = 0;
  timed_calls(state, [&] {
    // n & 1 alternates between the two texts; setting the same one again could leave nothing to
    // redraw.
    set_page_option(*app, &InstallerApp::time_label, "-text", kTexts[++n & 1]);
    redraw(*app);
  });
}

void idle_redraw(benchmark::State& state, InstallerApp* app) {
  timed_calls(state, [&] { redraw(*app); });
}

// The chunks of one 16 MiB file after another, as the second entry onwards sees them.
void chunk_update(benchmark::State& state, InstallerApp* app) {
  // Starting a second in the past keeps the elapsed time of the whole run away from zero at the
  // first chunk.
  const double start_global = wall_clock_now() - 1;
  double start_time = wall_clock_now();
  long long chunk = 0;
  timed_calls(state, [&] {
    const long long in_file = chunk % (kFileSize / kChunk);
    if (in_file == 0) start_time = wall_clock_now();
    // Chunk 5000 lies in file 5000 / 2048 = 2, so index is 3, and in_file is 904, which reports
    // 905 * 8192 = 7413760 bytes. The index runs from 1 to 50 and then starts again, staying below
    // the total of 51.
    const int index = 1 + static_cast<int>((chunk / (kFileSize / kChunk)) % 50);
    show_chunk_figures(*app, {(in_file + 1) * kChunk, kFileSize, start_time, start_global, index, 51}, wall_clock_now);
    ++chunk;
  });
}

}  // namespace

MicroFigures measure_micro_figures(InstallerApp& app) {
  // A made-up command line, so the library does not see the bench's own arguments.
  int argc = 1;
  char name[] = "corvalen-bench";
  char* argv[] = {name, nullptr};
  benchmark::Initialize(&argc, argv);
  add("EmptyRoundTrip", empty_round_trip, app);
  add("LabelAndRedraw", label_and_redraw, app);
  add("IdleRedraw", idle_redraw, app);
  add("ChunkUpdate", chunk_update, app);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // Clears the registrations, which hold a pointer to `app`, so another call would not run these
  // again.
  benchmark::ClearRegisteredBenchmarks();

  MicroFigures figures;
  // A benchmark that reported nothing gets a figure of zeros here.
  figures.round_trip = collector.results["EmptyRoundTrip"];
  figures.label_redraw = collector.results["LabelAndRedraw"];
  figures.idle_redraw = collector.results["IdleRedraw"];
  figures.chunk_update = collector.results["ChunkUpdate"];
  return figures;
}

void print_micro_figures(const MicroFigures& figures) {
  // These names are the keys the bench looks up in its report, for example
  // "chunk_update_median_us"; renaming one here alone would make its figures show as -1.
  const std::pair<const char*, const MicroFigure*> all[] = {{"round_trip", &figures.round_trip},
                                                            {"label_redraw", &figures.label_redraw},
                                                            {"idle_redraw", &figures.idle_redraw},
                                                            {"chunk_update", &figures.chunk_update}};
  for (const auto& [name, figure] : all) {
    std::printf("%s_median_us %.3f\n", name, figure->median_us);
    std::printf("%s_mean_us %.3f\n", name, figure->mean_us);
    std::printf("%s_x_server_us %.3f\n", name, figure->x_server_us);
  }
}

}  // namespace corvalen::bench
