// ./dev bench: the wizard's whole download run of the real manifest against curl fetching the
// same files through the same HTTPS test server and proxy on loopback, the hand-off's
// micro-figures, the UI's responsiveness mid-run and the wizard's peak memory, for a small
// file, a large one and compressed bodies that decode to far more than they are; the entries
// may go out with a Content-Encoding. The server and each measured run are processes of their own.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_body.h"
#include "child.h"
#include "download/https_client.h"
#include "download/manifest.h"
#include "download/paths.h"
#include "wizard_run.h"

namespace corvalen::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// main fills this in from left to right, so a later option wins over an earlier one: "--smoke
// --runs 5" does five runs, "--runs 5 --smoke" does one.
struct Options {
  std::size_t size = 16 << 20;                 // every entry of the timed runs
  // The shift is done in std::size_t because 2 << 30 is 2147483648, one more than a 32-bit int can
  // hold.
  std::size_t big = std::size_t{2} << 30;     // the one large file of the memory check
  bool big_run = true;
  std::size_t bomb = std::size_t{1} << 30;    // the zeros that the compressed bodies of the memory check decode to
  bool bomb_run = true;
  std::string encoding;                        // the Content-Encoding of every entry of the timed runs
  int runs = 3;
  fs::path work;                               // where the files land; empty: the temporary folder
};

// Being noreturn, it can end parse_size and the value lambda in main without a return value. Exit
// code 2 tells a bad command line from a failed bench, which exits with 1.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: corvalen-bench [--size BYTES] [--big BYTES | --no-big] [--bomb BYTES | --no-bomb]\n"
               "                      [--encoding gzip|deflate|zstd] [--runs N] [--work DIR] [--smoke]\n"
               "  BYTES may end in K, M or G (binary units). Defaults: --size 16M --big 2G --bomb 1G --runs 3.\n"
               "  --bomb: the zeros that a gzip and a zstd body of about a thousandth their size decode to.\n"
               "  --encoding: every entry of the timed runs sent with that Content-Encoding.\n"
               "  --smoke: one run of 51 files of 64K, a big file of 8M and bombs of 64M, to see that everything works.\n");
  std::exit(2);
}

// Reads decimal digits and at most one unit letter: "64K" gives 64 << 10 = 65536 and "100" stays
// 100. Text with no digits, or with a longer unit such as "16MB", ends in usage().
std::size_t parse_size(const std::string& text) {
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  // strtoull leaves `end` at the start of the text when it found no number, which tells "K" or an
  // empty text from a real 0.
  if (end == text.c_str()) usage();
  const std::string unit = end;
  if (unit.empty()) return number;
  if (unit == "K" || unit == "k") return number << 10;
  if (unit == "M" || unit == "m") return number << 20;
  if (unit == "G" || unit == "g") return number << 30;
  usage();
}

// Decimal megabytes, used for transfer rates; mib() below is binary, used for file sizes and
// memory. 16 MiB is 16777216 bytes, or 16.8 MB, so the two must not be mixed in one figure.
double mb(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

// The arguments go through C varargs, so a std::string has to be passed as c_str(). Text beyond
// 255 characters is cut off by snprintf.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

void row(const std::string& what, const std::string& value) { std::printf("  %-58s %s\n", what.c_str(), value.c_str()); }
double mib(double bytes) { return bytes / 1048576.0; }

// The environment that routes a client to the bench server, with nothing that could bypass
// the proxy or name another CA list.
struct ServerOptions {
  bool unannounced = false;
  std::string encoding;  // of every entry
  std::string zeros;     // not empty: the first entry is zeros with this Content-Encoding
};

// Starts bench_server and blocks until it has printed its settings, which it does after building
// the routes, so preparing the bodies falls outside the timings. The server lives as long as this
// object: destroying `process` closes its input, which is its signal to stop.
struct Server {
  explicit Server(std::size_t size, std::optional<std::size_t> first = std::nullopt, const ServerOptions& options = {}) {
    // The server is looked for next to the bench's own executable, whatever the current folder or
    // PATH.
    std::vector<std::string> argv = {(fs::read_symlink("/proc/self/exe").parent_path() / "bench_server").string()};
    if (options.unannounced) argv.push_back("--unannounced");
    if (!options.encoding.empty()) argv.insert(argv.end(), {"--encoding", options.encoding});
    if (!options.zeros.empty()) argv.insert(argv.end(), {"--zeros", options.zeros});
    // The sizes come after the options because bench_server stops reading options at the first
    // argument that is not one.
    argv.push_back(std::to_string(size));
    if (first) argv.push_back(std::to_string(*first));
    process.emplace(argv);
    for (int i = 0; i < 2; ++i) {
      const std::optional<std::string> line = process->read_line();
      // No line at all means that the server ended before it was ready, for example on an error in
      // building a body.
      if (!line || line->find('=') == std::string::npos) throw std::runtime_error("the bench server did not start");
      env.push_back(*line);
    }
    // Relies on the server printing SSL_CERT_FILE second, and has to run before the bare names are
    // added, while that line is still the last one in `env`.
    ca_file = env.back().substr(env.back().find('=') + 1);
    // A name without "=" tells Child to remove that variable from the inherited environment.
    for (const char* name : {"CURL_CA_BUNDLE", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
      env.emplace_back(name);
  }
  // Optional because the arguments are put together in the constructor's body and a Child cannot
  // be copied into place afterwards.
  std::optional<Child> process;
  std::vector<std::string> env;
  std::string ca_file;  // the test CA, as SSL_CERT_FILE names it
};

// The first line of /proc/cpuinfo or /proc/meminfo that starts with `key`, after its colon.
std::string proc_line(const char* file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 compares at the start of the line alone, so a key further along in a
    // line does not match.
    if (line.rfind(key, 0) == 0) {
      const std::size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown";
}

// Has to give the same place as the download worker writes to, since check_files reads the files
// of a whole run from here.
std::string entry_path(const fs::path& dest, std::size_t i) {
  const std::string& name = DOWNLOAD_FILES[i].name;
  return is_root_file(name) ? join_path(dest.string(), LIB_NAME, name)
                            : join_path(dest.string(), LIB_NAME, SAMPLES_SUBFOLDER, name);
}

// The position in `paths` is the manifest index, which selects the expected pattern, so a list of
// a single path checks entry 0. A swapped pair of files fails too, as their patterns differ.
void check_files(const std::vector<std::string>& paths, std::size_t first_size, std::size_t size) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!file_holds_entry_body(paths[i], i, i == 0 ? first_size : size))
      throw std::runtime_error("wrong or missing file after the run: " + paths[i]);
  }
}

// A figure that the child did not print comes back as -1, which callers use to tell "not measured"
// from a real 0.
double number(const std::map<std::string, std::string>& results, const std::string& name) {
  const auto found = results.find(name);
  return found == results.end() ? -1 : std::strtod(found->second.c_str(), nullptr);
}

struct Measured {
  std::map<std::string, std::string> results;
  ChildEnd end;
};

// The results are read before the wait, because a child that fills its output pipe stops until
// someone reads it. A "failure" line counts as a failure even with exit code 0. The message names
// argv[1], the child's mode, so argv needs at least two elements.
Measured run_child(const std::vector<std::string>& argv, const Server& server) {
  Child child(argv, server.env);
  Measured measured;
  measured.results = read_results(child);
  measured.end = child.finish();
  const auto failure = measured.results.find("failure");
  if (measured.end.status != 0 || failure != measured.results.end()) {
    throw std::runtime_error(argv[1] + " failed (exit " + std::to_string(measured.end.status) +
                             "): " + (failure == measured.results.end() ? "" : failure->second));
  }
  return measured;
}

// The bench runs itself again for each wizard measurement, so the peak memory read at the child's
// end belongs to that one run.
std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// curl's own config syntax: a quoted text with \ and " escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Fetches the whole manifest with a single curl process. The time covers curl's start and exit,
// but not writing the config, checking the files or deleting them.
double run_curl(const Server& server, const fs::path& folder, std::size_t size, bool compressed) {
  fs::create_directories(folder);
  const fs::path config = folder / "curl.config";
  std::vector<std::string> paths;
  {
    // The inner block closes the stream, so the whole config is on disk before curl opens it.
    std::ofstream out(config);
    for (std::size_t i = 0; i < DOWNLOAD_FILES.size(); ++i) {
      // Files are named by manifest index, so entries with the same file name cannot overwrite
      // each other.
      paths.push_back((folder / std::to_string(i)).string());
      out << "url = " << quoted(encode_blanks(DOWNLOAD_FILES[i].url)) << "\n";
      out << "output = " << quoted(paths.back()) << "\n";
    }
  }
  const Clock::time_point began = Clock::now();
  // The curl tool reads its CA list from SSL_CERT_FILE on some platforms only.
  std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--fail", "--http1.1", "--globoff", "--cacert",
                                   server.ca_file, "--config", config.string()};
  // Without this option curl would save the encoded bytes as they came, and check_files would
  // reject them.
  if (compressed) argv.emplace_back("--compressed");
  Child curl(argv, server.env);
  const ChildEnd end = curl.finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // With several transfers curl's exit code reflects the last one, so an earlier file that failed
  // is caught by check_files below.
  if (end.status != 0) throw std::runtime_error("curl failed with exit code " + std::to_string(end.status));
  check_files(paths, size, size);
  fs::remove_all(folder);
  return seconds;
}

// Runs the measurements one after another, each server ending before the next starts, and prints
// the summary once all are done. A failed child or a wrong file throws, so no summary is printed
// from a broken run.
int bench(const Options& options) {
  fs::path work = options.work.empty() ? fs::temp_directory_path() : options.work;
  std::string pattern = (work / "corvalen-bench-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs the string's writable buffer, and `pattern`
  // holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder in " + work.string());
  work = pattern;
  // Also when a run fails: the files are large.
  struct RemovedAtEnd {
    // The error_code form keeps remove_all from throwing on a file system error; an exception
    // leaving this destructor would terminate the program.
    ~RemovedAtEnd() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
    fs::path folder;
  } removed_at_end{work};
  const std::size_t files = DOWNLOAD_FILES.size();
  const std::size_t total = files * options.size;

  std::printf("Corvalen Setup download bench: %zu files of %.1f MiB (%.1f MB in all)%s%s, HTTPS on loopback\n"
              "through the test server's CONNECT proxy; %d run(s). Folder: %s\n",
              files, mib(static_cast<double>(options.size)), mb(total), options.encoding.empty() ? "" : " sent as ",
              options.encoding.c_str(), options.runs, work.c_str());
  std::printf("Machine: %u CPUs (%s), memory %s\n\n", std::thread::hardware_concurrency(),
              proc_line("/proc/cpuinfo", "model name").c_str(), proc_line("/proc/meminfo", "MemTotal").c_str());
  // Output to a pipe or file is buffered, so without the flush the heading would not show until
  // later.
  std::fflush(stdout);

  std::vector<double> wizard_seconds;
  std::vector<double> curl_seconds;
  Measured first;
  Measured small_file;
  {
    // One server serves the wizard and curl in all timed runs, so both get the same prepared
    // bodies.
    Server server(options.size, std::nullopt, {false, options.encoding, ""});
    for (int run = 0; run < options.runs; ++run) {
      const fs::path dest = work / ("wizard-" + std::to_string(run));
      fs::create_directories(dest);
      std::vector<std::string> argv = {self(), "--child-run", dest.string(), "--probes"};
      // Only run 0 measures the micro-figures, and only its results are kept in `first`, which
      // also supplies the responsiveness and whole-run memory rows.
      if (run == 0) argv.push_back("--micro");
      Measured measured = run_child(argv, server);
      std::vector<std::string> paths;
      for (std::size_t i = 0; i < files; ++i) paths.push_back(entry_path(dest, i));
      check_files(paths, options.size, options.size);
      fs::remove_all(dest);
      // This time is taken inside the child, whereas curl's is taken from outside and includes its
      // process start.
      wizard_seconds.push_back(number(measured.results, "run_seconds"));
      if (run == 0) first = measured;

      // curl follows the wizard within the same turn, so a slow change in the machine's load
      // touches both sides.
      curl_seconds.push_back(run_curl(server, work / "curl", options.size, !options.encoding.empty()));
      std::printf("  run %d: wizard %.2f s (%.1f MB/s), curl %.2f s (%.1f MB/s)\n", run + 1, wizard_seconds.back(),
                  mb(total) / wizard_seconds.back(), curl_seconds.back(), mb(total) / curl_seconds.back());
      std::fflush(stdout);
    }
    const fs::path dest = work / "small-file";
    fs::create_directories(dest);
    small_file = run_child({self(), "--child-file", dest.string()}, server);
    // A single file lands directly in `dest`, without the LIB_NAME folder that entry_path adds for
    // a whole run.
    check_files({join_path(dest.string(), DOWNLOAD_FILES[0].name)}, options.size, options.size);
    fs::remove_all(dest);
  }
  // The same transfer with no Content-Length: the page shows no per-chunk figures.
  Measured bare_file;
  {
    Server server(options.size, std::nullopt, {true, options.encoding, ""});
    const fs::path dest = work / "bare-file";
    fs::create_directories(dest);
    bare_file = run_child({self(), "--child-file", dest.string()}, server);
    check_files({join_path(dest.string(), DOWNLOAD_FILES[0].name)}, options.size, options.size);
    fs::remove_all(dest);
  }
  std::optional<Measured> big_file;
  if (options.big_run) {
    // The other entries are 0 bytes long: the child fetches the first alone, so the server need
    // not hold more large bodies.
    Server server(0, options.big);
    const fs::path dest = work / "big-file";
    fs::create_directories(dest);
    big_file = run_child({self(), "--child-file", dest.string()}, server);
    check_files({join_path(dest.string(), DOWNLOAD_FILES[0].name)}, options.big, options.big);
    fs::remove_all(dest);
  }
  // Bodies of about a thousandth of what they decode to, the size announced and not.
  struct Bomb {
    const char* encoding;
    bool unannounced;
    Measured measured;
  };
  std::vector<Bomb> bombs;
  if (options.bomb_run) {
    // Two bombs cover both codings and both ways of ending a body. The loop variable is a copy,
    // filled in here and then stored in `bombs`.
    for (Bomb bomb : {Bomb{"gzip", false, {}}, Bomb{"zstd", true, {}}}) {
      Server server(0, options.bomb, {bomb.unannounced, "", bomb.encoding});
      const fs::path dest = work / "bomb";
      fs::create_directories(dest);
      bomb.measured = run_child({self(), "--child-file", dest.string()}, server);
      // The body is zeros here and not the entry's pattern, so check_files would not fit.
      if (!file_holds_zeros(join_path(dest.string(), DOWNLOAD_FILES[0].name), options.bomb))
        throw std::runtime_error(std::string("the ") + bomb.encoding + " bomb did not land as zeros");
      fs::remove_all(dest);
      bombs.push_back(bomb);
    }
  }

  // Takes a copy, so the run order in the caller's list is kept. With an even count it picks the
  // upper middle: 1.0 and 2.0 give index 1, so 2.0. The list must not be empty, which main ensures
  // by raising --runs to at least 1.
  const auto median_of = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double wizard_rate = mb(total) / median_of(wizard_seconds);
  const double curl_rate = mb(total) / median_of(curl_seconds);
  const auto& r = first.results;
  const auto rate = [](std::size_t bytes, const Measured& m) { return mb(bytes) / number(m.results, "file_seconds"); };
  const std::string size_text = format("%.1f MiB", mib(static_cast<double>(options.size)));

  std::printf("\nWhole run, median of %d (MB = 1000000 bytes)\n", options.runs);
  row("wizard: real worker, UI tasks, per-chunk updates", format("%.1f MB/s", wizard_rate));
  row("curl: the same files one after another", format("%.1f MB/s", curl_rate));
  row("wizard / curl", format("%.3f", wizard_rate / curl_rate));
  std::printf("Hand-off on the Download page under the main loop, microseconds per call:\n"
              "median of single calls / mean / the X server's CPU meanwhile\n");
  // Each key is the prefix of three names in the child's results. Naming std::pair in the first
  // element gives the list its type, so plain braces do for the others.
  for (const auto& [what, key] : {std::pair{"one per-chunk update", "chunk_update"},
                                  {"empty UI task round trip", "round_trip"},
                                  {"one label write + update idletasks", "label_redraw"},
                                  {"update idletasks with nothing to redraw", "idle_redraw"}}) {
    const std::string k = key;
    row(what, format("%.2f / %.2f / %.2f", number(r, k + "_median_us"), number(r, k + "_mean_us"),
                     number(r, k + "_x_server_us")));
  }
  std::printf("Responsiveness during the first run\n");
  row(format("a %g ms timer's lateness, p50 / p99 / max", number(r, "tick_ms")),
      format("%.2f / %.2f / %.2f ms", number(r, "tick_late_p50_ms"), number(r, "tick_late_p99_ms"),
             number(r, "tick_late_max_ms")));
  for (const char* probe : {"back", "next", "language_en", "language_pt"}) {
    const std::string k = std::string("probe_") + probe;
    // A missing figure reads as -1: the download was over before this probe had its turn.
    if (number(r, k + "_ms") < 0) {
      row(format("%s posted", probe), "not reached: the run ended first");
    } else {
      row(format("%s posted -> its handler starts / has finished", probe),
          format("%.2f / %.2f ms", number(r, k + "_wait_ms"), number(r, k + "_ms")));
    }
  }
  // Three outcomes: -1 when it was not measured, 0 when the lines stayed in the old language,
  // above 0 when they changed.
  const double lines = number(r, "probe_lines_in_new_language");
  if (lines >= 0) row("the lines are in the new language after a switch", lines > 0 ? "yes" : "NO");
  std::printf("One file through download_file\n");
  row(format("%s with its per-chunk updates", size_text.c_str()), format("%.1f MB/s", rate(options.size, small_file)));
  row(format("%s, size not announced: no per-chunk updates", size_text.c_str()),
      format("%.1f MB/s", rate(options.size, bare_file)));
  std::printf("Peak resident memory of the wizard process\n");
  // Dividing by 1024.0 keeps the fraction: 1536 KiB shows as 1.5 MiB, where integer division would
  // give 1.
  row(format("whole run, %zu x %s, micro-figures included", files, size_text.c_str()),
      format("%.1f MiB", first.end.peak_rss_kib / 1024.0));
  row(format("one file of %s", size_text.c_str()), format("%.1f MiB", small_file.end.peak_rss_kib / 1024.0));
  if (big_file) {
    row(format("one file of %.1f MiB (%.1f MB/s)", mib(static_cast<double>(options.big)), rate(options.big, *big_file)),
        format("%.1f MiB", big_file->end.peak_rss_kib / 1024.0));
  }
  for (const Bomb& bomb : bombs) {
    row(format("%.1f MiB of zeros as %s, %s (%.1f MB/s)", mib(static_cast<double>(options.bomb)), bomb.encoding,
               bomb.unannounced ? "no Content-Length" : "Content-Length", rate(options.bomb, bomb.measured)),
        format("%.1f MiB", bomb.measured.end.peak_rss_kib / 1024.0));
  }
  // Only a measured 0 fails the bench; -1, a switch that was not reached, still counts as success.
  return lines != 0 ? 0 : 1;
}

}  // namespace
}  // namespace corvalen::bench

int main(int argc, char** argv) {
  using namespace corvalen::bench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The child modes are handled before the option loop, which would answer them with usage().
  if (!args.empty() && args[0] == "--child-run" && args.size() >= 2) {
    WizardRunOptions options;
    options.dest = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--micro") options.micro = true;
      if (args[i] == "--probes") options.probes = true;
    }
    return run_whole_download(argv[0], options);
  }
  if (!args.empty() && args[0] == "--child-file" && args.size() == 2) return run_first_file(argv[0], args[1]);

  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Captures `i` by reference and moves it on: for "--runs 5" at i = 0 it returns args[1] and
    // leaves i at 1, so the loop goes on at 2. An option at the end with no value ends in usage().
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) usage();
      return args[++i];
    };
    if (args[i] == "--size") options.size = parse_size(value());
    else if (args[i] == "--big") options.big = parse_size(value());
    else if (args[i] == "--no-big") options.big_run = false;
    else if (args[i] == "--bomb") options.bomb = parse_size(value());
    else if (args[i] == "--no-bomb") options.bomb_run = false;
    else if (args[i] == "--encoding") options.encoding = value();
    else if (args[i] == "--runs") options.runs = std::max(1, std::atoi(value().c_str()));
    else if (args[i] == "--work") options.work = value();
    else if (args[i] == "--smoke") {
      options.size = 64 << 10;
      options.big = 8 << 20;
      options.bomb = 64 << 20;
      options.runs = 1;
    } else usage();
  }
  // Catching here makes sure the stack unwinds, so bench's RemovedAtEnd deletes the large files
  // before the exit with code 1.
  try {
    return bench(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvalen-bench: %s\n", e.what());
    return 1;
  }
}
