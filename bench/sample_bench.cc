// Times sample against the plain scan and against writing the same bytes with no computation.
//
//   blendindex_bench [--records N] [--dir DIR] [--scan-budget C] [--repeat R] [--part P]
//                    [--datasets D]
//
// P is "all" (the default), "seek" (only the seek and the streaming into memory), "streaming"
// (only the streaming into memory, seeded and not), "strategies"
// (only the strategies side by side), "compute" (only the floor and the compute, the quick check
// of the selection's speed), "calls" (the whole call, serial and with the writer thread, against
// the floor with syncs), "floors" (each floor: 8 KiB and 1 MiB writes, with and without syncs,
// with the writeback started as it goes), "threads" (the build on 2 and 4 threads against the
// writer thread and the 1 MiB floors) or "memory" (only the peak memory with 100,000 and
// 1,000,000 datasets). D measures only that many datasets in the main, compute, calls and
// streaming tables, instead of each count of theirs: more repeats of one in the same time.
//
// Every measurement runs in its own child process on a pseudo-terminal of 120 x 40, with standard
// error sent to /dev/null (or, for the batch-job column, without a controlling terminal and with
// standard error appended to a file), and writes its files in a temporary directory under DIR
// (default: the current directory), so all of them meet the same file system. Each time is the
// best of R runs (default 3). Results go to standard output as Markdown tables: sample against
// the floors for two spreads of sizes, peak memory with many datasets, the selection's strategies
// with records sent to /dev/null, and lines on the display. bench/README.md describes the method.
#include <fcntl.h>
#include <sys/statfs.h>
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
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/entry_point.h"
#include "base/buffered_writer.h"
#include "measured_child.h"
#include "order/draw_records.h"
#include "order/record_cursor.h"
#include "order/sample_permutation.h"
#include "order/seek.h"
#include "order/selection.h"
#include "progress/progress_bar.h"
#include "support/progress_probe.h"

namespace blendindex::bench {
namespace {

struct options final {
    std::uint64_t records = 100'000'000;
    std::string dir = ".";
    // Comparisons (records x datasets) the plain scan may make per measurement.
    std::uint64_t scan_budget = 2'000'000'000;
    // Each time is the best of this many runs, which a busy machine needs.
    std::uint64_t repeat = 3;
    std::string part = "all";
    // Only this many datasets in the main, compute and calls tables; 0 for each of their counts.
    std::uint64_t datasets = 0;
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

// count sizes near records / count: dataset i gets a common size plus (i x 7919) mod 1000 (less
// when the sizes are small), so the fractions stay close and cross one another all the time. They
// add up to records exactly.
std::vector<std::uint64_t> near_equal_sizes(std::size_t count, std::uint64_t records) {
    const std::uint64_t spread = std::clamp<std::uint64_t>(records / count / 2, 1, 1000);
    std::vector<std::uint64_t> sizes(count);
    std::uint64_t offsets = 0;
    for (std::size_t i = 0; i < count; ++i) offsets += (sizes[i] = i * 7919 % spread);
    const std::uint64_t common = (records - offsets) / count;
    std::uint64_t assigned = 0;
    for (std::uint64_t& size : sizes) assigned += (size += common);
    sizes[0] += records - assigned;
    return sizes;
}

enum class spread { log_uniform, near_equal };

const char* spread_name(spread kind) { return kind == spread::log_uniform ? "log" : "equal"; }

// The dataset counts of the main table, which the compute and calls tables measure too.
constexpr std::size_t table_dataset_counts[] = {1, 2, 8, 100, 2419, 100000};

// The counts of table_dataset_counts that --datasets leaves, or the one it names.
std::vector<std::size_t> dataset_counts(const options& opts) {
    if (opts.datasets != 0) return {static_cast<std::size_t>(opts.datasets)};
    return {std::begin(table_dataset_counts), std::end(table_dataset_counts)};
}

std::vector<std::uint64_t> sizes_of(spread kind, std::size_t count, std::uint64_t records) {
    return kind == spread::log_uniform ? blend_sizes(count, records)
                                       : near_equal_sizes(count, records);
}

// Calls each(datasets, kind, sizes) for every dataset count of the run and both spreads, in the
// order of the tables, with the sizes of opts.records records.
template <typename Each>
void for_each_blend(const options& opts, Each&& each) {
    for (const std::size_t datasets : dataset_counts(opts)) {
        for (const spread kind : {spread::log_uniform, spread::near_equal}) {
            each(datasets, kind, sizes_of(kind, datasets, opts.records));
        }
    }
}

void remove_outputs(const std::string& prefix) {
    for (const char* suffix :
         {".input.json", ".bin", ".meta.json", ".floor", ".floor.meta", ".floor.meta.tmp"}) {
        ::unlink((prefix + suffix).c_str());
    }
}

// How a floor writes: in pieces of write_size bytes, with the file's data synced and a small
// file written, synced, renamed into place and its directory synced (what a durable index costs),
// and with the writeback of every 16 MiB started as it goes (as the writer thread does).
struct floor_kind final {
    const char* name;
    std::size_t write_size;
    bool syncs;
    bool writeback;
};

constexpr floor_kind eight_kib_floor{"8 KiB writes", 8192, false, false};
constexpr floor_kind eight_kib_synced_floor{"8 KiB writes, synced", 8192, true, false};
constexpr floor_kind mib_floor{"1 MiB writes", 1 << 20, false, false};
constexpr floor_kind mib_synced_floor{"1 MiB writes, synced", 1 << 20, true, false};
constexpr floor_kind writeback_floor{"1 MiB writes, writeback every 16 MiB, synced", 1 << 20, true,
                                     true};
constexpr floor_kind all_floors[] = {eight_kib_floor, eight_kib_synced_floor, mib_floor,
                                     mib_synced_floor, writeback_floor};

// Writes size bytes of zeros to fd in pieces of write_size bytes (at most 1 MiB), starting the
// writeback of every 16 MiB when asked to.
bool write_zeros(int fd, std::uint64_t size, std::size_t write_size = 8192,
                 bool writeback = false) {
    static const std::vector<char> zeros(1 << 20);
    constexpr std::uint64_t writeback_bytes = std::uint64_t{16} << 20;
    std::uint64_t written_back = 0;
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - done, write_size));
        const ssize_t written = ::write(fd, zeros.data(), piece);
        if (written <= 0) return false;
        done += static_cast<std::uint64_t>(written);
        if (writeback && done - written_back >= writeback_bytes) {
            (void)::sync_file_range(fd, static_cast<off_t>(written_back),
                                    static_cast<off_t>(done - written_back), SYNC_FILE_RANGE_WRITE);
            written_back = done;
        }
    }
    return true;
}

// The I/O floor: the bytes of records records, nothing computed, written as kind says.
std::optional<double> time_io_floor(const std::string& prefix, std::uint64_t records,
                                    const floor_kind& kind) {
    const double start = now_seconds();
    const int fd = ::open((prefix + ".floor").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return std::nullopt;
    if (!write_zeros(fd, records * 16, kind.write_size, kind.writeback)) return std::nullopt;
    if (kind.syncs && ::fdatasync(fd) != 0) return std::nullopt;
    if (::close(fd) != 0) return std::nullopt;
    if (kind.syncs) {
        const std::string temporary = prefix + ".floor.meta.tmp";
        const int meta = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (meta < 0 || !write_zeros(meta, 64) || ::fdatasync(meta) != 0 || ::close(meta) != 0)
            return std::nullopt;
        if (::rename(temporary.c_str(), (prefix + ".floor.meta").c_str()) != 0) return std::nullopt;
        const std::string dir = std::filesystem::path(prefix).parent_path().string();
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir_fd < 0 || ::fsync(dir_fd) != 0 || ::close(dir_fd) != 0) return std::nullopt;
    }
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

// The whole call through blendindex_build with its progress line, as sample draws it, on the
// calling thread alone or with the writer thread, or on threads threads that draw slices.
std::optional<double> time_build(const std::string& prefix, const std::vector<std::uint64_t>& sizes,
                                 bool writer_thread, int threads = 1) {
    blendindex_build_options options;
    blendindex_build_options_init(&options);
    options.writer_thread = writer_thread ? 1 : 0;
    options.threads = threads;
    const double start = now_seconds();
    const int status = run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(), &options,
                                 nullptr, 0, nullptr);
    const double seconds = now_seconds() - start;
    if (status != BLENDINDEX_OK) return std::nullopt;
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

// Where the compute's records go: one writer's buffer of records, reused, so that nothing but the
// selection and its loop is timed and the records stay in the first-level cache as they would in
// the writer's buffer.
class reused_buffer_sink final {
  public:
    std::size_t room() const { return records_.size() - used_; }
    BlendedIndexEntry* reserve() { return records_.data() + used_; }
    void commit(std::size_t count) { used_ += count; }
    io_status write_out() {
        checksum_ += records_[0].sample_index + records_[used_ - 1].dataset_index;
        used_ = 0;
        return io_status::success();
    }
    std::uint64_t checksum() const { return checksum_; }

  private:
    std::array<BlendedIndexEntry, buffered_writer::buffer_size / sizeof(BlendedIndexEntry)>
        records_{};
    std::size_t used_ = 0;
    std::uint64_t checksum_ = 0;
};

// The compute: every record of the chosen strategy drawn into memory through the loop of sample,
// without a display or a file.
std::optional<double> time_compute(const std::vector<std::uint64_t>& sizes) {
    const double start = now_seconds();
    proportional_selection selection(sizes);
    counted_steps steps(checked_total_count(sizes).value());
    reused_buffer_sink sink;
    selection.visit([&](auto& strategy) { (void)draw_into(strategy, steps, sink); });
    const double seconds = now_seconds() - start;
    if (sink.checksum() == 1) std::printf(" ");  // keeps the work from being optimized away
    return seconds;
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
        const bool checks_clock = progress_probe::steps_until_check(progress) == 1;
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
    spread kind;
    std::uint64_t records;
    double sample_ns;
    double compute_ns;
    double floor_ns;
    double synced_floor_ns;
    std::uint64_t scan_records;
    double scan_ns;
    double batch_ns;  // sample as a batch job
    std::uint64_t peak_rss_kib;
    std::uint64_t peak_rss_kib_at_tenth;  // of sample at a tenth of the records
};

// How a child meets the display: on a terminal that takes standard error, on one whose standard
// error goes to /dev/null, or as a batch job whose standard error goes to a file.
enum class display_setting { stderr_to_null, stderr_to_terminal, batch_job };

// A batch job's standard error is appended to prefix + ".stderr", which the benchmark's directory
// keeps until the end.
std::optional<child_measurement> measure(const std::function<std::optional<double>()>& work,
                                         display_setting display, const std::string& prefix) {
    const std::string stderr_path = prefix + ".stderr";
    child_terminal terminal;
    terminal.stderr_to_terminal = display == display_setting::stderr_to_terminal;
    if (display == display_setting::batch_job) terminal.batch_stderr_path = stderr_path.c_str();
    return measure_in_child(terminal, work);
}

std::string grouped(std::uint64_t n) {
    // Built forwards rather than by inserting commas, which g++ 12 misreads as overlapping copies
    // (-Wrestrict) once the function is inlined.
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string mebibytes(std::uint64_t kib) { return fixed(static_cast<double>(kib) / 1024.0, 1); }

// The best time and the highest peak memory of repeat measurements, each with its outputs removed
// afterwards.
std::optional<child_measurement> best_of(
    std::uint64_t repeat, const std::string& prefix,
    const std::function<std::optional<double>()>& work,
    display_setting display = display_setting::stderr_to_null) {
    std::optional<child_measurement> best;
    for (std::uint64_t round = 0; round < repeat; ++round) {
        const std::optional<child_measurement> taken = measure(work, display, prefix);
        remove_outputs(prefix);
        if (!taken) return std::nullopt;
        if (!best) best = taken;
        best->seconds = std::min(best->seconds, taken->seconds);
        best->peak_rss_kib = std::max(best->peak_rss_kib, taken->peak_rss_kib);
    }
    return best;
}

std::optional<row> measure_row(const options& opts, const std::string& prefix, std::size_t datasets,
                               spread kind) {
    const std::vector<std::uint64_t> sizes = sizes_of(kind, datasets, opts.records);
    const std::uint64_t scan_records =
        std::clamp<std::uint64_t>(opts.scan_budget / datasets, 1000, opts.records);
    const std::vector<std::uint64_t> tenth = sizes_of(kind, datasets, opts.records / 10);
    const auto floor = best_of(
        opts.repeat, prefix, [&] { return time_io_floor(prefix, opts.records, eight_kib_floor); });
    const auto synced_floor = best_of(opts.repeat, prefix, [&] {
        return time_io_floor(prefix, opts.records, eight_kib_synced_floor);
    });
    const auto built = best_of(opts.repeat, prefix, [&] { return time_sample(prefix, sizes); });
    const auto computed = best_of(opts.repeat, prefix, [&] { return time_compute(sizes); });
    const auto scanned =
        best_of(opts.repeat, prefix, [&] { return time_plain_scan(prefix, sizes, scan_records); });
    const auto batch = best_of(
        opts.repeat, prefix, [&] { return time_sample(prefix, sizes); },
        display_setting::batch_job);
    const auto built_tenth = best_of(1, prefix, [&] { return time_sample(prefix, tenth); });
    if (!floor || !synced_floor || !built || !computed || !scanned || !batch || !built_tenth)
        return std::nullopt;
    const double records = static_cast<double>(opts.records);
    return row{datasets,
               kind,
               opts.records,
               built->seconds / records * 1e9,
               computed->seconds / records * 1e9,
               floor->seconds / records * 1e9,
               synced_floor->seconds / records * 1e9,
               scan_records,
               scanned->seconds / static_cast<double>(scan_records) * 1e9,
               batch->seconds / records * 1e9,
               built->peak_rss_kib,
               built_tenth->peak_rss_kib};
}

void print_table(const std::vector<row>& rows) {
    std::printf(
        "| datasets | sizes | records | ns/record | I/O floor ns/record | x floor | compute "
        "ns/record | compute x floor | floor with "
        "syncs ns/record | x floor with syncs | plain scan ns/record (records timed) | speed-up "
        "over scan | batch job ns/record | batch job's extra | peak RSS | at 1/10 of the records "
        "|\n");
    std::printf(
        "| ---: | :--- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | "
        "---: | ---: | ---: | ---: |\n");
    for (const row& r : rows) {
        std::printf(
            "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s (%s) | %s | %s | %s%% | %s MiB "
            "| %s MiB |\n",
            grouped(r.datasets).c_str(), spread_name(r.kind), grouped(r.records).c_str(),
            fixed(r.sample_ns, 1).c_str(), fixed(r.floor_ns, 1).c_str(),
            fixed(r.sample_ns / r.floor_ns, 2).c_str(), fixed(r.compute_ns, 2).c_str(),
            fixed(r.compute_ns / r.floor_ns, 2).c_str(), fixed(r.synced_floor_ns, 1).c_str(),
            fixed(r.sample_ns / r.synced_floor_ns, 2).c_str(), fixed(r.scan_ns, 1).c_str(),
            grouped(r.scan_records).c_str(), fixed(r.scan_ns / r.sample_ns, 1).c_str(),
            fixed(r.batch_ns, 1).c_str(),
            fixed((r.batch_ns - r.sample_ns) / r.batch_ns * 100, 1).c_str(),
            mebibytes(r.peak_rss_kib).c_str(), mebibytes(r.peak_rss_kib_at_tenth).c_str());
    }
}

// The whole call against the floor with syncs (what the call itself syncs), serial and with the
// writer thread, for every D and spread, in the same run; and the call with the writer thread
// against the floor that starts the writeback as it goes, as the thread does.
void print_calls_table(const options& opts, const std::string& prefix) {
    std::printf(
        "| datasets | sizes | records | floor with syncs ns/record | serial call ns/record | x "
        "floor | with the writer thread ns/record | x floor | floor with writeback ns/record | "
        "writer thread x floor with writeback |\n"
        "| ---: | :--- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
    for_each_blend(opts, [&](std::size_t datasets, spread kind,
                             const std::vector<std::uint64_t>& sizes) {
        const auto floor = best_of(opts.repeat, prefix, [&] {
            return time_io_floor(prefix, opts.records, eight_kib_synced_floor);
        });
        const auto serial =
            best_of(opts.repeat, prefix, [&] { return time_build(prefix, sizes, false); });
        const auto threaded =
            best_of(opts.repeat, prefix, [&] { return time_build(prefix, sizes, true); });
        const auto written_back = best_of(opts.repeat, prefix, [&] {
            return time_io_floor(prefix, opts.records, writeback_floor);
        });
        if (!floor || !serial || !threaded || !written_back) {
            std::printf("| %s | %s | failed | | | | | | | |\n", grouped(datasets).c_str(),
                        spread_name(kind));
            return;
        }
        const double per = 1e9 / static_cast<double>(opts.records);
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    grouped(datasets).c_str(), spread_name(kind), grouped(opts.records).c_str(),
                    fixed(floor->seconds * per, 2).c_str(), fixed(serial->seconds * per, 2).c_str(),
                    fixed(serial->seconds / floor->seconds, 2).c_str(),
                    fixed(threaded->seconds * per, 2).c_str(),
                    fixed(threaded->seconds / floor->seconds, 2).c_str(),
                    fixed(written_back->seconds * per, 2).c_str(),
                    fixed(threaded->seconds / written_back->seconds, 2).c_str());
        std::fflush(stdout);
    });
}

// The build on threads that draw slices of the order, against the writer thread and the floors
// of 1 MiB writes (synced, and with the writeback started as it goes), for every D and spread.
void print_threads_table(const options& opts, const std::string& prefix) {
    std::printf(
        "| datasets | sizes | records | 1 MiB floor, synced ns/record | with writeback ns/record | "
        "writer thread ns/record | 2 threads ns/record | 4 threads ns/record | 4 threads x 1 MiB "
        "floor, synced | x writer thread |\n"
        "| ---: | :--- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
    for_each_blend(opts, [&](std::size_t datasets, spread kind,
                             const std::vector<std::uint64_t>& sizes) {
        const auto floor = best_of(opts.repeat, prefix, [&] {
            return time_io_floor(prefix, opts.records, mib_synced_floor);
        });
        const auto written_back = best_of(opts.repeat, prefix, [&] {
            return time_io_floor(prefix, opts.records, writeback_floor);
        });
        const auto writer =
            best_of(opts.repeat, prefix, [&] { return time_build(prefix, sizes, true); });
        const auto two =
            best_of(opts.repeat, prefix, [&] { return time_build(prefix, sizes, false, 2); });
        const auto four =
            best_of(opts.repeat, prefix, [&] { return time_build(prefix, sizes, false, 4); });
        if (!floor || !written_back || !writer || !two || !four) {
            std::printf("| %s | %s | failed | | | | | | | |\n", grouped(datasets).c_str(),
                        spread_name(kind));
            return;
        }
        const double per = 1e9 / static_cast<double>(opts.records);
        std::printf(
            "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", grouped(datasets).c_str(),
            spread_name(kind), grouped(opts.records).c_str(),
            fixed(floor->seconds * per, 2).c_str(), fixed(written_back->seconds * per, 2).c_str(),
            fixed(writer->seconds * per, 2).c_str(), fixed(two->seconds * per, 2).c_str(),
            fixed(four->seconds * per, 2).c_str(), fixed(four->seconds / floor->seconds, 2).c_str(),
            fixed(four->seconds / writer->seconds, 2).c_str());
        std::fflush(stdout);
    });
}

// The name of the file system that holds path, for the floors' table.
std::string file_system_of(const std::string& path) {
    struct statfs info;
    if (::statfs(path.c_str(), &info) != 0) return "unknown";
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0xEF53:
            return "ext4";
        case 0x01021994:
            return "tmpfs";
        case 0x794c7630:
            return "overlay";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "type 0x%lx", static_cast<unsigned long>(info.f_type));
            return text;
        }
    }
}

// Every floor for the main table's records, each the best of R, in turns so that a change of the
// machine's speed meets all of them; against the first, and with the build through the writer
// thread at one dataset (the least compute) beside them.
void print_floor_table(const options& opts, const std::string& prefix) {
    std::printf(
        "\nfloors on %s, %s records\n\n| floor | ns/record | x 8 KiB writes |\n"
        "| :--- | ---: | ---: |\n",
        file_system_of(std::filesystem::path(prefix).parent_path().string()).c_str(),
        grouped(opts.records).c_str());
    constexpr std::size_t floor_count = std::size(all_floors);
    std::array<double, floor_count + 1> best;
    best.fill(std::numeric_limits<double>::infinity());
    const std::vector<std::uint64_t> sizes = sizes_of(spread::log_uniform, 1, opts.records);
    for (std::uint64_t round = 0; round < opts.repeat; ++round) {
        for (std::size_t f = 0; f <= floor_count; ++f) {
            const auto taken = best_of(1, prefix, [&] {
                return f < floor_count ? time_io_floor(prefix, opts.records, all_floors[f])
                                       : time_build(prefix, sizes, true);
            });
            if (taken) best[f] = std::min(best[f], taken->seconds);
        }
    }
    const double per = 1e9 / static_cast<double>(opts.records);
    for (std::size_t f = 0; f <= floor_count; ++f) {
        std::printf(
            "| %s | %s | %s |\n",
            f < floor_count ? all_floors[f].name : "the build at 1 dataset, writer thread (syncs)",
            fixed(best[f] * per, 2).c_str(), fixed(best[f] / best[0], 2).c_str());
    }
    std::fflush(stdout);
}

// Which kernel the selections run (the widest this processor runs, or the one BLENDINDEX_KERNEL
// names), so that a run shows whose figures they are.
void print_kernel() {
    std::printf("selection kernel: %s\n\n", std::string(kernel_name(default_kernel())).c_str());
}

// The compute against the floor in the same run, for every D and spread of the main table: the
// quick check of the selection's speed.
void print_compute_table(const options& opts, const std::string& prefix) {
    print_kernel();
    std::printf(
        "| datasets | sizes | records | I/O floor ns/record | compute ns/record | compute x floor "
        "|\n| ---: | :--- | ---: | ---: | ---: | ---: |\n");
    for_each_blend(opts, [&](std::size_t datasets, spread kind,
                             const std::vector<std::uint64_t>& sizes) {
        // The floor and the compute in turn, so that the machine's speed, which can change
        // within a minute here, changes under both.
        std::optional<child_measurement> floor;
        std::optional<child_measurement> computed;
        for (std::uint64_t round = 0; round < std::max<std::uint64_t>(opts.repeat, 1); ++round) {
            const auto floor_once = best_of(
                1, prefix, [&] { return time_io_floor(prefix, opts.records, eight_kib_floor); });
            const auto computed_once = best_of(1, prefix, [&] { return time_compute(sizes); });
            if (!floor_once || !computed_once) {
                floor.reset();
                break;
            }
            if (!floor || floor_once->seconds < floor->seconds) floor = floor_once;
            if (!computed || computed_once->seconds < computed->seconds) computed = computed_once;
        }
        if (!floor || !computed) {
            std::printf("| %s | %s | failed | | | |\n", grouped(datasets).c_str(),
                        spread_name(kind));
            return;
        }
        const double per = 1e9 / static_cast<double>(opts.records);
        std::printf("| %s | %s | %s | %s | %s | %s |\n", grouped(datasets).c_str(),
                    spread_name(kind), grouped(opts.records).c_str(),
                    fixed(floor->seconds * per, 2).c_str(),
                    fixed(computed->seconds * per, 2).c_str(),
                    fixed(computed->seconds / floor->seconds, 2).c_str());
        std::fflush(stdout);
    });
}

// Peak memory of sample with many datasets, log-uniform sizes, and of the build with the writer
// thread; then what each dataset more costs (from the two counts) and what the thread adds.
void print_memory_table(const options& opts, const std::string& prefix) {
    std::printf(
        "\n| datasets | records | peak RSS | of which the sizes | ns/record | with the writer "
        "thread: peak RSS | on 4 threads: peak RSS |\n"
        "| ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
    constexpr std::size_t counts[] = {100'000, 1'000'000};
    std::array<std::optional<child_measurement>, 2> serial;
    std::array<std::optional<child_measurement>, 2> threaded;
    std::array<std::optional<child_measurement>, 2> sliced;
    for (std::size_t c = 0; c < 2; ++c) {
        const std::size_t datasets = counts[c];
        const std::vector<std::uint64_t> sizes = blend_sizes(datasets, opts.records);
        serial[c] = best_of(1, prefix, [&] { return time_sample(prefix, sizes); });
        threaded[c] = best_of(1, prefix, [&] { return time_build(prefix, sizes, true); });
        sliced[c] = best_of(1, prefix, [&] { return time_build(prefix, sizes, false, 4); });
        if (!serial[c] || !threaded[c] || !sliced[c]) {
            std::printf("| %s | %s | failed | | | | |\n", grouped(datasets).c_str(),
                        grouped(opts.records).c_str());
            continue;
        }
        std::printf("| %s | %s | %s MiB | %s MiB | %s | %s MiB | %s MiB |\n",
                    grouped(datasets).c_str(), grouped(opts.records).c_str(),
                    mebibytes(serial[c]->peak_rss_kib).c_str(),
                    mebibytes(datasets * 8 / 1024).c_str(),
                    fixed(serial[c]->seconds / static_cast<double>(opts.records) * 1e9, 1).c_str(),
                    mebibytes(threaded[c]->peak_rss_kib).c_str(),
                    mebibytes(sliced[c]->peak_rss_kib).c_str());
    }
    if (serial[0] && serial[1] && threaded[1]) {
        const double per_dataset = (static_cast<double>(serial[1]->peak_rss_kib) -
                                    static_cast<double>(serial[0]->peak_rss_kib)) *
                                   1024.0 / static_cast<double>(counts[1] - counts[0]);
        std::printf(
            "\npeak memory per dataset: %s bytes (from 100,000 to 1,000,000 datasets); the writer "
            "thread adds %s MiB at 1,000,000\n",
            fixed(per_dataset, 1).c_str(),
            mebibytes(threaded[1]->peak_rss_kib - serial[1]->peak_rss_kib).c_str());
    }
}

// The strategies side by side around the number of datasets where sample switches from the ranks
// to the calendar, and beyond, with a tenth of the records sent to /dev/null. The scan and the
// ranks are timed only where they are candidates.
void print_strategy_table(const options& opts, const std::string& prefix) {
    std::printf(
        "\n| datasets | sizes | scan ns/record | ranks ns/record | tree ns/record | calendar "
        "ns/record | chosen |\n"
        "| ---: | :--- | ---: | ---: | ---: | ---: | :--- |\n");
    const std::uint64_t records = std::max<std::uint64_t>(opts.records / 10, 1000);
    const auto per_record = [&](const std::optional<child_measurement>& m) {
        return m ? fixed(m->seconds / static_cast<double>(records) * 1e9, 1)
                 : std::string("failed");
    };
    for (const std::size_t datasets : {2, 4, 5, 6, 8, 100, 2419, 100000}) {
        for (const spread kind : {spread::log_uniform, spread::near_equal}) {
            const std::vector<std::uint64_t> sizes = sizes_of(kind, datasets, records);
            std::string scan = "";
            std::string ranks = "";
            if (datasets <= 8) {
                scan = per_record(best_of(opts.repeat, prefix, [&] {
                    return time_strategy<plain_scan_selection>(sizes);
                }));
                ranks = per_record(best_of(opts.repeat, prefix,
                                           [&] { return time_strategy<rank_selection>(sizes); }));
            }
            const auto tree = best_of(opts.repeat, prefix,
                                      [&] { return time_strategy<tournament_selection>(sizes); });
            const auto calendar = best_of(opts.repeat, prefix,
                                          [&] { return time_strategy<calendar_selection>(sizes); });
            const char* const chosen = rank_selection::accepts(sizes) ? "ranks"
                                       : datasets < proportional_selection::calendar_threshold
                                           ? "scan"
                                           : "calendar";
            std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", grouped(datasets).c_str(),
                        spread_name(kind), scan.c_str(), ranks.c_str(), per_record(tree).c_str(),
                        per_record(calendar).c_str(), chosen);
        }
    }
}

// The display's share of the loop at two datasets on a terminal, where standard error is the
// child's pseudo-terminal, so every redraw is written to it; or in a batch job, where every redraw
// asks tput for the terminal's size.
void print_display_share(std::uint64_t records, display_setting display,
                         const std::string& prefix) {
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
        display, prefix);
    ::close(numbers[1]);
    display_share share{0, 0, 0};
    const bool got = ::read(numbers[0], &share, sizeof share) == sizeof share;
    ::close(numbers[0]);
    if (!measured || !got) {
        std::printf("\ndisplay share: measurement failed\n");
        return;
    }
    std::printf(
        "\ndisplay share at 2 datasets, %s records to /dev/null, %s: %s%% (%s ms of %s ms in "
        "the display, %s clock readings)\n",
        grouped(records).c_str(),
        display == display_setting::batch_job
            ? "batch job (no controlling terminal, standard error to a file)"
            : "standard error a 120x40 pseudo-terminal",
        fixed(share.display_seconds / share.loop_seconds * 100, 3).c_str(),
        fixed(share.display_seconds * 1e3, 2).c_str(), fixed(share.loop_seconds * 1e3, 1).c_str(),
        grouped(share.clock_checks).c_str());
}

// The best of repeat timings of work, in the benchmark's own process: the seek allocates only its
// counts, so a child would measure the fork more than the seek.
template <typename Work>
double best_seconds(std::uint64_t repeat, Work&& work) {
    double best = std::numeric_limits<double>::infinity();
    for (std::uint64_t round = 0; round < repeat; ++round) {
        const double start = now_seconds();
        work();
        best = std::min(best, now_seconds() - start);
    }
    return best;
}

// The seek (counts_before), the opening of a cursor, which adds the calendar's set-up at the
// counts, and the cursor's first record, which adds the sort of its first bucket, at the start,
// the middle and the last record of blends of up to 10^15 records.
void print_seek_table(const options& opts) {
    std::printf(
        "\n| datasets | records | position | seek ms | open cursor ms | open and first record ms "
        "|\n"
        "| ---: | ---: | :--- | ---: | ---: | ---: |\n");
    for (const std::size_t datasets : {2419, 100000, 1000000}) {
        for (const std::uint64_t records :
             {std::uint64_t{1'000'000'000}, std::uint64_t{1'000'000'000'000},
              std::uint64_t{1'000'000'000'000'000}}) {
            const std::vector<std::uint64_t> sizes = blend_sizes(datasets, records);
            const std::pair<const char*, std::uint64_t> positions[] = {
                {"0", 0}, {"total/2", records / 2}, {"total-1", records - 1}};
            for (const auto& [name, position] : positions) {
                std::uint64_t sink = 0;
                const double seek =
                    best_seconds(opts.repeat, [&] { sink += counts_before(sizes, position)[0]; });
                const double open = best_seconds(opts.repeat, [&] {
                    sink += record_cursor::open(sizes, position).cursor->position();
                });
                const double first = best_seconds(opts.repeat, [&] {
                    BlendedIndexEntry record{};
                    sink += record_cursor::open(sizes, position).cursor->fill(&record, 1).written;
                    sink += record.dataset_index;
                });
                std::printf("| %s | %s | %s | %s | %s | %s |\n", grouped(datasets).c_str(),
                            grouped(records).c_str(), name, fixed(seek * 1e3, 3).c_str(),
                            fixed(open * 1e3, 3).c_str(), fixed(first * 1e3, 3).c_str());
                if (sink == 1) std::printf(" ");  // keeps the work from being optimized away
            }
        }
    }
}

// The seek where sizes above 2^52 leave the calendar out: two datasets, one of them just above
// 2^52, and 100 of 2^56 records each, at positions far into the order.
void print_large_seek_table(const options& opts) {
    std::printf(
        "\n| sizes above 2^52 | position | seek ms |\n"
        "| :--- | ---: | ---: |\n");
    const std::vector<std::uint64_t> two{(std::uint64_t{1} << 52) + 1, 3};
    const std::vector<std::uint64_t> hundred(100, std::uint64_t{1} << 56);
    const std::pair<const char*, const std::vector<std::uint64_t>*> blends[] = {
        {"2^52 + 1, 3", &two}, {"100 x 2^56", &hundred}};
    for (const auto& [name, sizes] : blends) {
        std::uint64_t total = 0;
        for (const std::uint64_t size : *sizes) total += size;
        for (const std::uint64_t position :
             {std::uint64_t{1'000'000'000}, std::uint64_t{1} << 51, total / 2, total - 1}) {
            std::uint64_t sink = 0;
            const double seek =
                best_seconds(opts.repeat, [&] { sink += counts_before(*sizes, position)[0]; });
            std::printf("| %s | %s | %s |\n", name, grouped(position).c_str(),
                        fixed(seek * 1e3, 3).c_str());
            if (sink == 1) std::printf(" ");  // keeps the work from being optimized away
        }
    }
}

// Records into the caller's memory through a cursor against the loop of the chosen strategy into
// the index file's buffer with records to /dev/null: the cursor from the start and from the
// middle, fill_records records a fill (64 KiB, which stays in the caches beside the calendar's
// bucket), for N / 10 records; and the seeded cursor from the start against the unseeded one,
// with the samples derived as the cursor does (the keys of each pass kept, blocks of records side
// by side) and one record at a time (every record deriving its own keys); for log-uniform and
// near-equal sizes, at 1, 2, 100, 2,419 and 10^5 datasets or at the one count of --datasets.
void print_streaming_table(const options& opts, std::size_t fill_records = 4096) {
    std::printf(
        "\n| datasets | spread | records | calendar to /dev/null ns/record | cursor from 0 "
        "ns/record | x "
        "calendar | cursor from the middle ns/record | x calendar | seeded cursor from 0 "
        "ns/record | x cursor from 0 | seeded one record at a time ns/record | x cursor from 0 "
        "|\n"
        "| ---: | :--- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
    const std::uint64_t records = std::max<std::uint64_t>(opts.records / 10, 1000);
    constexpr std::uint64_t seed = 42;
    std::vector<BlendedIndexEntry> out(fill_records);
    std::vector<std::size_t> counts = {1, 2, 100, 2419, 100000};
    if (opts.datasets != 0) counts = {static_cast<std::size_t>(opts.datasets)};
    for (const std::size_t datasets : counts) {
        for (const spread kind : {spread::log_uniform, spread::near_equal}) {
            const std::vector<std::uint64_t> sizes = sizes_of(kind, datasets, records);
            const double file = best_seconds(opts.repeat, [&] {
                const int fd = ::open("/dev/null", O_WRONLY);
                buffered_writer index(fd, real_file_ops());
                proportional_selection selection(sizes);
                counted_steps steps(records);
                index_file_sink sink(index);
                selection.visit([&](auto& strategy) { (void)draw_into(strategy, steps, sink); });
                (void)index.close();
            });
            // The fills alone: the seek and the set-up of the opening are in the table above.
            const auto through_cursor = [&](std::uint64_t from,
                                            std::optional<std::uint64_t> cursor_seed,
                                            auto&& after_fill) {
                double best = std::numeric_limits<double>::infinity();
                for (std::uint64_t round = 0; round < opts.repeat; ++round) {
                    auto cursor =
                        record_cursor::open(sizes, from, std::nullopt, cursor_seed).cursor;
                    const double start = now_seconds();
                    for (;;) {
                        const std::size_t written = cursor->fill(out.data(), out.size()).written;
                        if (written == 0) break;
                        after_fill(written);
                    }
                    best = std::min(best, now_seconds() - start);
                }
                return best;
            };
            const auto nothing = [](std::size_t) {};
            const double from_start = through_cursor(0, std::nullopt, nothing);
            const double from_middle = through_cursor(records / 2, std::nullopt, nothing) * 2;
            const double seeded = through_cursor(0, seed, nothing);
            const double one_at_a_time = through_cursor(0, std::nullopt, [&](std::size_t written) {
                for (std::size_t i = 0; i < written; ++i) {
                    const std::uint64_t dataset = out[i].dataset_index;
                    out[i].sample_index =
                        seeded_sample(seed, dataset, sizes[dataset], out[i].sample_index);
                }
            });
            const double per = 1e9 / static_cast<double>(records);
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                        grouped(datasets).c_str(), spread_name(kind), grouped(records).c_str(),
                        fixed(file * per, 2).c_str(), fixed(from_start * per, 2).c_str(),
                        fixed(from_start / file, 2).c_str(), fixed(from_middle * per, 2).c_str(),
                        fixed(from_middle / file, 2).c_str(), fixed(seeded * per, 2).c_str(),
                        fixed(seeded / from_start, 2).c_str(),
                        fixed(one_at_a_time * per, 2).c_str(),
                        fixed(one_at_a_time / from_start, 2).c_str());
            std::fflush(stdout);
        }
    }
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
        if (name == "--part") {
            if (value != "all" && value != "seek" && value != "streaming" &&
                value != "strategies" && value != "compute" && value != "calls" &&
                value != "floors" && value != "threads" && value != "memory") {
                return std::nullopt;
            }
            opts.part = value;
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
        } else if (name == "--datasets") {
            opts.datasets = *count;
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
            "usage: blendindex_bench [--records N] [--dir DIR] [--scan-budget C] [--repeat R] "
            "[--part all|seek|streaming|strategies|compute|calls|floors|threads|memory] "
            "[--datasets D]\n");
        return 2;
    }
    std::string dir = opts->dir + "/blendindex-bench.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("blendindex_bench: cannot create a directory");
        return 1;
    }
    const std::string prefix = dir + "/blend";
    if (opts->part != "all") {
        if (opts->part == "seek") {
            print_seek_table(*opts);
            print_large_seek_table(*opts);
            print_streaming_table(*opts);
        } else if (opts->part == "streaming") {
            print_streaming_table(*opts);
        } else if (opts->part == "compute") {
            print_compute_table(*opts, prefix);
        } else if (opts->part == "calls") {
            print_calls_table(*opts, prefix);
        } else if (opts->part == "floors") {
            print_floor_table(*opts, prefix);
        } else if (opts->part == "threads") {
            print_threads_table(*opts, prefix);
        } else if (opts->part == "memory") {
            print_memory_table(*opts, prefix);
        } else {
            print_strategy_table(*opts, prefix);
        }
        std::filesystem::remove_all(dir);
        return 0;
    }
    print_kernel();
    std::vector<row> rows;
    int status = 0;
    for (const std::size_t datasets : dataset_counts(*opts)) {
        for (const spread kind : {spread::log_uniform, spread::near_equal}) {
            if (const std::optional<row> measured = measure_row(*opts, prefix, datasets, kind)) {
                rows.push_back(*measured);
            } else {
                std::fprintf(stderr, "blendindex_bench: the run of %zu datasets failed\n",
                             datasets);
                status = 1;
            }
        }
    }
    print_table(rows);
    std::fflush(stdout);
    print_floor_table(*opts, prefix);
    print_memory_table(*opts, prefix);
    std::fflush(stdout);
    print_strategy_table(*opts, prefix);
    print_display_share(opts->records, display_setting::stderr_to_terminal, prefix);
    print_display_share(opts->records, display_setting::batch_job, prefix);
    print_seek_table(*opts);
    print_large_seek_table(*opts);
    print_streaming_table(*opts);
    std::filesystem::remove_all(dir);
    return status;
}

}  // namespace
}  // namespace blendindex::bench

int main(int argc, char** argv) { return blendindex::bench::run(argc, argv); }
