// Times sample against the plain scan and against writing the same bytes with no computation.
//
//   blendindex_bench [--records N] [--dir DIR] [--scan-budget C] [--repeat R]
//
// Every measurement runs in its own child process on a pseudo-terminal of 120 x 40, with standard
// error sent to /dev/null, and writes its files in a temporary directory under DIR (default: the
// current directory), so all of them meet the same file system. Each time is the best of R runs
// (default 3). Results go to standard output as two Markdown tables, the second comparing the
// selection's strategies with records sent to /dev/null, and a line on the display.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffered_writer.h"
#include "lib/draw_records.h"
#include "lib/entry_point.h"
#include "lib/selection.h"
#include "measured_child.h"
#include "progress/progress_bar.h"

namespace blendindex::bench {
namespace {

struct options final {
    std::uint64_t records = 100'000'000;
    std::string dir = ".";
    // Comparisons (records x datasets) the plain scan may make per measurement.
    std::uint64_t scan_budget = 2'000'000'000;
    // Each time is the best of this many runs, which a busy machine needs.
    std::uint64_t repeat = 3;
};

double now_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// count sizes that add up to records exactly, spread log-uniformly over three decades as the
// sources of a real blend are; the same count always gives the same sizes.
std::vector<std::uint64_t> blend_sizes(std::size_t count, std::uint64_t records) {
    std::mt19937_64 random(count);
    std::uniform_real_distribution<double> exponent(0.0, std::log(1000.0));
    std::vector<double> weights(count);
    double total_weight = 0;
    for (double& w : weights) total_weight += (w = std::exp(exponent(random)));
    std::vector<std::uint64_t> sizes(count);
    std::uint64_t assigned = 0;
    for (std::size_t d = 0; d < count; ++d) {
        sizes[d] = static_cast<std::uint64_t>(weights[d] / total_weight * double(records));
        assigned += sizes[d];
    }
    sizes[0] += records - assigned;
    return sizes;
}

void remove_outputs(const std::string& prefix) {
    for (const char* suffix : {".input.json", ".bin", ".meta.json", ".floor"}) {
        ::unlink((prefix + suffix).c_str());
    }
}

// The I/O floor: the bytes of records records in 8192-byte writes, nothing computed.
std::optional<double> time_io_floor(const std::string& prefix, std::uint64_t records) {
    static const std::array<char, buffered_writer::buffer_size> zeros{};
    const double start = now_seconds();
    const int fd = ::open((prefix + ".floor").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return std::nullopt;
    for (std::uint64_t left = records * 16; left > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 8192));
        const ssize_t written = ::write(fd, zeros.data(), piece);
        if (written <= 0) return std::nullopt;
        left -= static_cast<std::uint64_t>(written);
    }
    if (::close(fd) != 0) return std::nullopt;
    return now_seconds() - start;
}

std::optional<double> time_sample(const std::string& prefix,
                                  const std::vector<std::uint64_t>& sizes) {
    const double start = now_seconds();
    run_sample(sizes.data(), sizes.size(), prefix.data(), prefix.size());
    const double seconds = now_seconds() - start;
    if (!std::filesystem::exists(prefix + ".meta.json")) return std::nullopt;
    return seconds;
}

// The first records records of the plain scan, through the same loop, display and writer as
// sample.
std::optional<double> time_plain_scan(const std::string& prefix,
                                      const std::vector<std::uint64_t>& sizes,
                                      std::uint64_t records) {
    const double start = now_seconds();
    const int fd = ::open((prefix + ".bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return std::nullopt;
    buffered_writer index(fd, real_file_ops());
    plain_scan_selection selection(sizes);
    progress_bar progress(records);
    const io_status drawn = draw_records(selection, progress, index);
    progress.close();
    if (!drawn.ok() || !index.close().ok()) return std::nullopt;
    return now_seconds() - start;
}

// The loop of draw_records with one strategy of the selection, records to /dev/null, so that the
// strategies can be compared by what they compute.
template <typename Selection>
std::optional<double> time_strategy(const std::vector<std::uint64_t>& sizes) {
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0) return std::nullopt;
    const double start = now_seconds();
    buffered_writer index(fd, real_file_ops());
    Selection selection(sizes);
    progress_bar progress(checked_total_count(sizes).value());
    const io_status drawn = draw_records(selection, progress, index);
    progress.close();
    if (!drawn.ok() || !index.close().ok()) return std::nullopt;
    return now_seconds() - start;
}

struct display_share final {
    double loop_seconds;
    double display_seconds;
    std::uint64_t clock_checks;
};

// The loop of draw_records at two datasets, with the calls into the display timed: the opening,
// every step that reads the clock (and may redraw) and the closing. The steps in between cost a
// countdown per run of steps, which is left to the loop. Records go to /dev/null, so that the
// loop is as fast as it can be and the display's share as large.
std::optional<display_share> time_display_share(const std::vector<std::uint64_t>& sizes,
                                                std::uint64_t records) {
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0) return std::nullopt;
    buffered_writer index(fd, real_file_ops());
    plain_scan_selection selection(sizes);  // what sample chooses for two datasets
    display_share share{0, 0, 0};
    const double start = now_seconds();
    progress_bar progress(records);
    share.display_seconds += now_seconds() - start;
    for (;;) {
        const bool checks_clock = progress.steps_until_check() == 1;
        const double before = checks_clock ? now_seconds() : 0;
        const bool more = progress.next().has_value();
        if (checks_clock) {
            share.display_seconds += now_seconds() - before;
            ++share.clock_checks;
        }
        if (!more) break;
        const std::uint64_t steps = 1 + progress.take_unchecked();
        for (std::uint64_t step = 0; step < steps; ++step) {
            if (!append_record(index, selection.draw()).ok()) return std::nullopt;
        }
    }
    const double closing = now_seconds();
    progress.close();
    const double end = now_seconds();
    share.display_seconds += end - closing;
    share.loop_seconds = end - start;
    return share;
}

struct row final {
    std::size_t datasets;
    std::uint64_t records;
    double sample_ns;
    double floor_ns;
    std::uint64_t scan_records;
    double scan_ns;
    std::uint64_t peak_rss_kib;
    std::uint64_t peak_rss_kib_at_tenth;  // of sample at a tenth of the records
};

std::optional<child_measurement> measure(const std::function<std::optional<double>()>& work,
                                         bool stderr_to_terminal = false) {
    child_terminal terminal;
    terminal.stderr_to_terminal = stderr_to_terminal;
    return measure_in_child(terminal, work);
}

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string mebibytes(std::uint64_t kib) { return fixed(static_cast<double>(kib) / 1024.0, 1); }

// The best time and the highest peak memory of repeat measurements, each with its outputs removed
// afterwards.
std::optional<child_measurement> best_of(std::uint64_t repeat, const std::string& prefix,
                                         const std::function<std::optional<double>()>& work) {
    std::optional<child_measurement> best;
    for (std::uint64_t round = 0; round < repeat; ++round) {
        const std::optional<child_measurement> taken = measure(work);
        remove_outputs(prefix);
        if (!taken) return std::nullopt;
        if (!best) best = taken;
        best->seconds = std::min(best->seconds, taken->seconds);
        best->peak_rss_kib = std::max(best->peak_rss_kib, taken->peak_rss_kib);
    }
    return best;
}

std::optional<row> measure_row(const options& opts, const std::string& prefix,
                               std::size_t datasets) {
    const std::vector<std::uint64_t> sizes = blend_sizes(datasets, opts.records);
    const std::uint64_t scan_records =
        std::clamp<std::uint64_t>(opts.scan_budget / datasets, 1000, opts.records);
    const std::vector<std::uint64_t> tenth = blend_sizes(datasets, opts.records / 10);
    const auto floor =
        best_of(opts.repeat, prefix, [&] { return time_io_floor(prefix, opts.records); });
    const auto built = best_of(opts.repeat, prefix, [&] { return time_sample(prefix, sizes); });
    const auto scanned =
        best_of(opts.repeat, prefix, [&] { return time_plain_scan(prefix, sizes, scan_records); });
    const auto built_tenth = best_of(1, prefix, [&] { return time_sample(prefix, tenth); });
    if (!floor || !built || !scanned || !built_tenth) return std::nullopt;
    const double records = static_cast<double>(opts.records);
    return row{datasets,
               opts.records,
               built->seconds / records * 1e9,
               floor->seconds / records * 1e9,
               scan_records,
               scanned->seconds / static_cast<double>(scan_records) * 1e9,
               built->peak_rss_kib,
               built_tenth->peak_rss_kib};
}

void print_table(const std::vector<row>& rows) {
    std::printf(
        "| datasets | records | records/s | ns/record | I/O floor ns/record | x floor | plain scan "
        "ns/record (records timed) | speed-up over scan | peak RSS | at 1/10 of the records |\n");
    std::printf("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
    for (const row& r : rows) {
        std::printf("| %s | %s | %s M | %s | %s | %s | %s (%s) | %s | %s MiB | %s MiB |\n",
                    grouped(r.datasets).c_str(), grouped(r.records).c_str(),
                    fixed(1e3 / r.sample_ns, 1).c_str(), fixed(r.sample_ns, 1).c_str(),
                    fixed(r.floor_ns, 1).c_str(), fixed(r.sample_ns / r.floor_ns, 2).c_str(),
                    fixed(r.scan_ns, 1).c_str(), grouped(r.scan_records).c_str(),
                    fixed(r.scan_ns / r.sample_ns, 1).c_str(), mebibytes(r.peak_rss_kib).c_str(),
                    mebibytes(r.peak_rss_kib_at_tenth).c_str());
    }
}

// The tree and the calendar side by side around the number of datasets where sample switches from
// one to the other.
void print_strategy_table(const options& opts, const std::string& prefix) {
    std::printf(
        "\n| datasets | tree ns/record | calendar ns/record | calendar speed-up |\n"
        "| ---: | ---: | ---: | ---: |\n");
    for (const std::size_t datasets : {100, 300, 1000, 2419, 10000, 100000}) {
        const std::vector<std::uint64_t> sizes = blend_sizes(datasets, opts.records);
        const auto tree = best_of(opts.repeat, prefix,
                                  [&] { return time_strategy<tournament_selection>(sizes); });
        const auto calendar =
            best_of(opts.repeat, prefix, [&] { return time_strategy<calendar_selection>(sizes); });
        if (!tree || !calendar) {
            std::printf("| %s | failed | failed | |\n", grouped(datasets).c_str());
            continue;
        }
        const double records = static_cast<double>(opts.records);
        std::printf("| %s | %s | %s | %s |\n", grouped(datasets).c_str(),
                    fixed(tree->seconds / records * 1e9, 1).c_str(),
                    fixed(calendar->seconds / records * 1e9, 1).c_str(),
                    fixed(tree->seconds / calendar->seconds, 2).c_str());
    }
}

// The display's share of the loop at two datasets on a terminal: standard error is the child's
// pseudo-terminal, so every redraw is written to it.
void print_display_share(std::uint64_t records) {
    const std::vector<std::uint64_t> sizes = blend_sizes(2, records);
    // The child hands its three numbers back as the loop's seconds and through a pipe of its own.
    int numbers[2];
    if (::pipe(numbers) != 0) return;
    const auto measured = measure(
        [&]() -> std::optional<double> {
            const std::optional<display_share> taken = time_display_share(sizes, records);
            if (!taken) return std::nullopt;
            (void)!::write(numbers[1], &*taken, sizeof *taken);
            return taken->loop_seconds;
        },
        true);
    ::close(numbers[1]);
    display_share share{0, 0, 0};
    const bool got = ::read(numbers[0], &share, sizeof share) == sizeof share;
    ::close(numbers[0]);
    if (!measured || !got) {
        std::printf("\ndisplay share: measurement failed\n");
        return;
    }
    std::printf(
        "\ndisplay share at 2 datasets, %s records to /dev/null, standard error a 120x40 "
        "pseudo-terminal: %s%% (%s ms of %s ms in the display, %s clock readings)\n",
        grouped(records).c_str(),
        fixed(share.display_seconds / share.loop_seconds * 100, 3).c_str(),
        fixed(share.display_seconds * 1e3, 2).c_str(), fixed(share.loop_seconds * 1e3, 1).c_str(),
        grouped(share.clock_checks).c_str());
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

std::optional<options> parse_options(int argc, char** argv) {
    options opts;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string_view value = argv[i + 1];
        if (name == "--dir") {
            opts.dir = value;
            continue;
        }
        const std::optional<std::uint64_t> count = parse_count(value);
        if (!count) return std::nullopt;
        if (name == "--records") {
            opts.records = *count;
        } else if (name == "--scan-budget") {
            opts.scan_budget = *count;
        } else if (name == "--repeat") {
            opts.repeat = *count;
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0) return std::nullopt;
    return opts;
}

int run(int argc, char** argv) {
    const std::optional<options> opts = parse_options(argc, argv);
    if (!opts) {
        std::fprintf(
            stderr,
            "usage: blendindex_bench [--records N] [--dir DIR] [--scan-budget C] [--repeat R]\n");
        return 2;
    }
    std::string dir = opts->dir + "/blendindex-bench.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("blendindex_bench: cannot create a directory");
        return 1;
    }
    const std::string prefix = dir + "/blend";
    std::vector<row> rows;
    int status = 0;
    for (const std::size_t datasets : {1, 2, 8, 100, 2419, 100000}) {
        if (const std::optional<row> measured = measure_row(*opts, prefix, datasets)) {
            rows.push_back(*measured);
        } else {
            std::fprintf(stderr, "blendindex_bench: the run of %zu datasets failed\n", datasets);
            status = 1;
        }
    }
    print_table(rows);
    print_strategy_table(*opts, prefix);
    print_display_share(opts->records);
    std::filesystem::remove_all(dir);
    return status;
}

}  // namespace
}  // namespace blendindex::bench

int main(int argc, char** argv) { return blendindex::bench::run(argc, argv); }
