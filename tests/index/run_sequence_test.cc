#include "index/run_sequence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/entry_point.h"
#include "base/output_files.h"
#include "base/temporary_names.h"
#include "progress/callback_progress.h"
#include "support/child_process.h"
#include "support/fake_display.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace blendindex {
namespace {

using testing::file_exists;
using testing::meta_text;
using testing::path_ends_with;
using testing::read_file;
using testing::record_bytes;
using testing::stderr_capture;
using testing::write_file;

// System calls that fail for one kind of output file only.
ssize_t write_failing_for_meta(int fd, const void* data, std::size_t size) {
    if (path_ends_with(fd, ".meta.json")) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, size);
}
int close_failing_for_index(int fd) {
    const bool index = path_ends_with(fd, ".bin");
    const int closed = ::close(fd);
    if (index) {
        errno = EIO;
        return -1;
    }
    return closed;
}
// The real system calls, with one of them replaced.
file_ops real_ops_with(void (*replace)(file_ops&)) {
    file_ops ops = real_file_ops();
    replace(ops);
    return ops;
}
const file_ops meta_write_fails =
    real_ops_with([](file_ops& ops) { ops.write = write_failing_for_meta; });
const file_ops index_close_fails =
    real_ops_with([](file_ops& ops) { ops.close = close_failing_for_index; });
// A directory that lets its files be written but no file be created in it.
const file_ops no_new_files = real_ops_with([](file_ops& ops) {
    ops.openat = [](int directory, const char* name, int flags, mode_t mode) {
        if (flags & O_EXCL) {
            errno = EACCES;
            return -1;
        }
        return ::openat(directory, name, flags, mode);
    };
});

// The output file that a path or a descriptor names: "input", "index", "meta" by its suffix
// (a temporary's by the name it replaces), or "directory".
std::string role_of_path(std::string_view path) {
    path = name_replaced_by(path.substr(path.rfind('/') + 1)).value_or(path);
    if (path.ends_with(".input.json")) return "input";
    if (path.ends_with(".bin")) return "index";
    if (path.ends_with(".meta.json")) return "meta";
    if (path.ends_with(".blend.json")) return "blend";
    return "directory";
}
std::string role_of_fd(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target);
    return role_of_path(
        std::string_view(target, length > 0 ? static_cast<std::size_t>(length) : 0));
}

// The system calls that decide what a power loss leaves, in the order in which the call makes
// them: "write index", "sync meta", "rename input to its name", "sync directory", ... The call
// of number fail_at (from 1) among those of kind fail_kind ("sync", "rename") fails with EIO.
struct recorded_calls final {
    std::vector<std::string> calls;
    std::string fail_kind;
    int fail_at = 0;
    int seen = 0;

    // Records the call, and returns whether it is to fail.
    bool record(const std::string& kind, const std::string& call) {
        calls.push_back(call);
        return kind == fail_kind && ++seen == fail_at;
    }
};
recorded_calls* recording = nullptr;

int failed_with_eio() {
    errno = EIO;
    return -1;
}
const file_ops recording_ops = real_ops_with([](file_ops& ops) {
    ops.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
        recording->record("write", "write " + role_of_fd(fd));
        return ::write(fd, data, size);
    };
    ops.fdatasync = [](int fd) {
        return recording->record("sync", "sync " + role_of_fd(fd)) ? failed_with_eio()
                                                                   : ::fdatasync(fd);
    };
    ops.fsync = [](int fd) {
        return recording->record("sync", "sync " + role_of_fd(fd)) ? failed_with_eio()
                                                                   : ::fsync(fd);
    };
    ops.renameat = [](int from_directory, const char* from, int to_directory, const char* to) {
        return recording->record("rename", "rename " + role_of_path(to) + " to its name")
                   ? failed_with_eio()
                   : ::renameat(from_directory, from, to_directory, to);
    };
});

class run_sequence_test : public testing::temp_dir_test {
  protected:
    // Builds under prefix, capturing the diagnostic.
    bool build(const std::vector<std::uint64_t>& sizes, const std::string& prefix,
               const file_ops& ops = real_file_ops()) {
        stderr_capture capture;
        const bool complete = run_build(sizes.data(), sizes.size(), prefix.data(), prefix.size(),
                                        nullptr, nullptr, 0, nullptr, ops) == BLENDINDEX_OK;
        written_ = capture.text();
        diagnostic_ = testing::without_progress(written_);
        return complete;
    }
    // Standard error of the last build without the progress display, and with it.
    const std::string& diagnostic() const { return diagnostic_; }
    const std::string& written() const { return written_; }

    // The names in dir() that a call uses only while it writes.
    std::vector<std::string> temporary_names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name_replaced_by(name)) found.push_back(name);
        }
        return found;
    }

  private:
    std::string diagnostic_;
    std::string written_;
};

TEST_F(run_sequence_test, writes_the_three_files) {
    struct example {
        std::vector<std::uint64_t> sizes;
        std::string input;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> records;
    };
    for (const example& e : {
             example{{3, 1}, "[3,1]", {{0, 0}, {1, 0}, {0, 1}, {0, 2}}},
             example{{2, 4}, "[2,4]", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 2}, {1, 3}}},
             example{{}, "[]", {}},
             example{{0, 0}, "[0,0]", {}},
             example{{0, 1}, "[0,1]", {{1, 0}}},
             example{{1, 0}, "[1,0]", {{0, 0}}},
         }) {
        const std::string prefix = path("blend");
        ASSERT_TRUE(build(e.sizes, prefix)) << diagnostic();
        EXPECT_EQ(diagnostic(), "");
        EXPECT_EQ(read_file(prefix + ".input.json"), e.input);
        EXPECT_EQ(read_file(prefix + ".bin"), record_bytes(e.records)) << e.input;
        EXPECT_EQ(read_file(prefix + ".meta.json"), meta_text(e.records.size()));
    }
}

TEST_F(run_sequence_test, records_are_little_endian_pairs) {
    ASSERT_TRUE(build({0, 1}, path("blend")));
    EXPECT_EQ(read_file(path("blend.bin")), std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST_F(run_sequence_test, many_records_cross_the_buffer_intact) {
    const std::vector<std::uint64_t> sizes{1500, 700, 1};
    ASSERT_TRUE(build(sizes, path("blend")));
    const std::string index = read_file(path("blend.bin"));
    ASSERT_EQ(index.size(), 16u * 2201);
    std::vector<std::uint64_t> next(3, 0);
    for (std::size_t offset = 0; offset < index.size(); offset += 16) {
        std::uint64_t dataset, sample;
        std::memcpy(&dataset, index.data() + offset, 8);
        std::memcpy(&sample, index.data() + offset + 8, 8);
        ASSERT_LT(dataset, 3u);
        ASSERT_EQ(sample, next[dataset]++);
    }
    EXPECT_EQ(next, sizes);
}

TEST_F(run_sequence_test, rebuilding_truncates_existing_files) {
    const std::string prefix = path("blend");
    for (const char* suffix : {".input.json", ".bin", ".meta.json"}) {
        write_file(prefix + suffix, std::string(20000, 'x'));
    }
    ASSERT_TRUE(build({3, 1}, prefix));
    const std::string first[] = {read_file(prefix + ".input.json"), read_file(prefix + ".bin"),
                                 read_file(prefix + ".meta.json")};
    EXPECT_EQ(first[0], "[3,1]");
    EXPECT_EQ(first[1].size(), 64u);
    EXPECT_EQ(first[2], meta_text(4));
    ASSERT_TRUE(build({3, 1}, prefix));
    EXPECT_EQ(read_file(prefix + ".bin"), first[1]);
}

ino_t inode_of(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A reader maps the index (as numpy.memmap does) and goes on reading it while the same prefix
// is rebuilt with other sizes: truncating the file under the mapping would kill the reader with
// SIGBUS. So too when PREFIX.bin is a symbolic link to the index in another directory: the link
// stays, and the file it leads to is replaced. The reader runs in a child, which reports what it
// found.
TEST_F(run_sequence_test, a_rebuild_leaves_readers_of_the_old_index_their_file) {
    const std::string prefix = path("blend");
    std::filesystem::create_directory(path("store"));
    for (const std::string& index : {prefix + ".bin", path("store/blend.bin")}) {
        const bool linked = index != prefix + ".bin";
        SCOPED_TRACE(index);
        if (linked) {
            std::filesystem::remove(prefix + ".bin");
            std::filesystem::create_symlink("store/blend.bin", prefix + ".bin");
        }
        const std::string outcome = testing::run_in_child({}, [&]() -> std::string {
            if (!build({150'000, 50'000}, prefix)) return "first build failed";
            const std::string old_index = read_file(index);
            const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
            void* mapped = ::mmap(nullptr, old_index.size(), PROT_READ, MAP_SHARED, fd, 0);
            ::close(fd);
            if (mapped == MAP_FAILED) return "cannot map the index";
            if (!build({60'000, 140'000}, prefix)) return "rebuild failed: " + diagnostic();
            const bool unchanged = std::memcmp(mapped, old_index.data(), old_index.size()) == 0;
            ::munmap(mapped, old_index.size());
            return unchanged ? "unchanged" : "the mapping changed";
        });
        EXPECT_EQ(outcome, "unchanged");
        ASSERT_TRUE(build({60'000, 140'000}, path("fresh")));
        for (const char* suffix : {".input.json", ".bin", ".meta.json"}) {
            EXPECT_EQ(read_file(prefix + suffix), read_file(path("fresh") + suffix)) << suffix;
        }
        EXPECT_EQ(std::filesystem::is_symlink(prefix + ".bin"), linked);
        EXPECT_EQ(temporary_names(), std::vector<std::string>());
        if (linked) {
            EXPECT_EQ(std::filesystem::directory_iterator(path("store"))->path(), index);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("store")), {}), 1);
        }
    }
}

// Names that are not regular files are opened in place, so the link stays and its target gets the
// bytes; so are regular files in a directory that does not let a temporary file be created.
TEST_F(run_sequence_test, links_devices_and_files_that_cannot_be_replaced_are_written_in_place) {
    const std::string prefix = path("blend");
    std::filesystem::create_symlink("/dev/null", prefix + ".input.json");
    std::filesystem::create_symlink("/dev/null", prefix + ".bin");
    ASSERT_TRUE(build({3, 1}, prefix)) << diagnostic();
    EXPECT_EQ(std::filesystem::read_symlink(prefix + ".input.json"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(prefix + ".bin"), "/dev/null");
    EXPECT_EQ(read_file(prefix + ".meta.json"), meta_text(4));

    const std::string locked = path("locked");
    ASSERT_TRUE(build({1}, locked));
    const ino_t inodes[] = {inode_of(locked + ".input.json"), inode_of(locked + ".bin")};
    std::filesystem::remove(locked + ".meta.json");
    ASSERT_TRUE(build({3, 1}, locked, no_new_files)) << diagnostic();
    EXPECT_EQ(inode_of(locked + ".input.json"), inodes[0]);
    EXPECT_EQ(inode_of(locked + ".bin"), inodes[1]);
    EXPECT_EQ(read_file(locked + ".input.json"), "[3,1]");
    EXPECT_EQ(read_file(locked + ".bin"), record_bytes({{0, 0}, {1, 0}, {0, 1}, {0, 2}}));
    EXPECT_EQ(read_file(locked + ".meta.json"), meta_text(4));
}

// A power loss after any of the calls leaves either no meta file or an index and input file that
// are on the disk whole: every file's data and every earlier change of the directory is synced
// before the meta file gets its name, and the meta file's name is synced last.
TEST_F(run_sequence_test, the_meta_file_is_named_only_once_the_index_is_on_the_disk) {
    const std::string prefix = path("blend");
    ASSERT_TRUE(build({1500, 700, 1}, prefix));  // files to rebuild, so every one is renamed
    recorded_calls recorded;
    recording = &recorded;
    ASSERT_TRUE(build({1500, 700, 1}, prefix, recording_ops)) << diagnostic();
    recording = nullptr;

    std::set<std::string> unsynced;  // files written since their last sync
    bool meta_named = false;         // the meta file's name is on the disk, or may be
    bool renamed = false;            // a rename since the directory's last sync
    for (std::size_t i = 0; i < recorded.calls.size(); ++i) {
        const std::string& call = recorded.calls[i];
        SCOPED_TRACE("after call " + std::to_string(i) + ": " + call);
        if (call.starts_with("write ")) unsynced.insert(call.substr(6));
        if (call.starts_with("sync ")) unsynced.erase(call.substr(5));
        if (call.starts_with("rename ") && call != "rename meta to its name") renamed = true;
        if (call == "sync directory") renamed = false;
        if (call == "rename meta to its name") {
            EXPECT_FALSE(renamed) << "a rename before the meta file's is not on the disk yet";
            meta_named = true;
        }
        if (meta_named) {
            EXPECT_EQ(unsynced, std::set<std::string>());
        }
    }
    // The renames of the input and index reach the disk with the directory's sync before the
    // meta file's rename, and that rename with the sync after it.
    std::vector<std::string> expected = {"write input", "sync input", "rename input to its name"};
    expected.insert(expected.end(), 5, "write index");
    expected.insert(expected.end(),
                    {"sync index", "rename index to its name", "write meta", "sync meta",
                     "sync directory", "rename meta to its name", "sync directory"});
    EXPECT_EQ(recorded.calls, expected);
    EXPECT_EQ(read_file(prefix + ".meta.json"), meta_text(2201));
}

// The description of a weighted blend is written, synced and named before the meta file, so that
// no meta file ever stands beside a blend whose description is not on the disk.
TEST_F(run_sequence_test, a_blend_description_is_on_the_disk_before_the_meta_file_is_named) {
    const std::string prefix = path("blend");
    blendindex_build_options options;
    blendindex_build_options_init(&options);
    options.progress = BLENDINDEX_PROGRESS_NONE;
    const double weights[] = {1, 1};
    options.blend = BLENDINDEX_BLEND_WEIGHTED;
    options.weights = weights;
    options.samples = 10;
    const std::uint64_t sizes[] = {3, 1};
    recorded_calls recorded;
    recording = &recorded;
    const int status = run_build(sizes, 2, prefix.data(), prefix.size(), &options, nullptr, 0,
                                 nullptr, recording_ops);
    recording = nullptr;
    ASSERT_EQ(status, BLENDINDEX_OK);
    const auto at = [&](const std::string& call) {
        return std::find(recorded.calls.begin(), recorded.calls.end(), call) -
               recorded.calls.begin();
    };
    EXPECT_LT(at("write blend"), at("sync blend"));
    EXPECT_LT(at("sync blend"), at("rename blend to its name"));
    EXPECT_LT(at("rename blend to its name"), at("sync directory"));
    EXPECT_LT(at("sync directory"), at("rename meta to its name"));
    EXPECT_EQ(read_file(prefix + ".blend.json"),
              "{\"sizes\":[3,1],\"weights\":[1.0,1.0],\"samples\":10,\"counts\":[5,5]}");
}

// Each sync and each rename fails in turn: the call ends with the message of that file's step and
// leaves no meta file and no temporary file.
TEST_F(run_sequence_test, a_failing_sync_or_rename_ends_the_call_without_a_meta_file) {
    const std::string input = "Failed to write to blended data set index input.json file.: ";
    const std::string index = "Failed to flush blended data set index bin file.: ";
    const std::string meta = "Failed to write blended data set meta.json file: ";
    struct failing_call final {
        std::string kind;
        int nth;
        std::string diagnostic;
    };
    for (const failing_call& c : {
             failing_call{"sync", 1, input},
             failing_call{"sync", 2, index},
             failing_call{"sync", 3, meta},
             failing_call{"sync", 4, meta},  // the directory, before the meta file's rename
             failing_call{"sync", 5, meta},  // the directory, after it
             failing_call{"rename", 1, input},
             failing_call{"rename", 2, index},
             failing_call{"rename", 3, meta},
         }) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.nth));
        const std::string prefix = path("blend");
        ASSERT_TRUE(build({3, 1}, prefix));
        recorded_calls recorded;
        recorded.fail_kind = c.kind;
        recorded.fail_at = c.nth;
        recording = &recorded;
        EXPECT_FALSE(build({2, 4}, prefix, recording_ops));
        recording = nullptr;
        EXPECT_EQ(diagnostic(), c.diagnostic + "Input/output error (os error 5)\n");
        EXPECT_FALSE(file_exists(prefix + ".meta.json"));
        EXPECT_EQ(temporary_names(), std::vector<std::string>());
    }
}

TEST_F(run_sequence_test, files_are_created_with_mode_0666_under_the_umask) {
    const mode_t old_mask = ::umask(027);
    const bool complete = build({1}, path("blend"));
    ::umask(old_mask);
    ASSERT_TRUE(complete);
    for (const char* suffix : {".input.json", ".bin", ".meta.json"}) {
        struct stat info;
        ASSERT_EQ(::stat(path(std::string("blend") + suffix).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u) << suffix;
    }
}

TEST_F(run_sequence_test, an_empty_prefix_names_bare_files_in_the_current_directory) {
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir());
    const bool complete = build({1, 1}, "");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(complete) << diagnostic();
    EXPECT_EQ(read_file(path(".input.json")), "[1,1]");
    EXPECT_EQ(read_file(path(".bin")).size(), 32u);
    EXPECT_EQ(read_file(path(".meta.json")), meta_text(2));
}

// How a failing run ends and what it leaves behind. Every case first leaves a complete index of
// an earlier run under the same prefix, whose meta file must not survive the failure.
TEST_F(run_sequence_test, a_failing_step_reports_and_leaves_no_meta_file) {
    enum class setup {
        none,
        input_is_directory,
        index_is_directory,
        meta_is_directory,
        input_is_full,
        index_is_full
    };
    struct failure_case {
        std::string name;
        std::vector<std::uint64_t> sizes;
        setup prepare;
        const file_ops* ops;
        std::string diagnostic;
    };
    const std::string enospc = "No space left on device (os error 28)";
    const std::string eisdir = "Is a directory (os error 21)";
    const std::vector<failure_case> cases = {
        {"input is a directory",
         {3, 1},
         setup::input_is_directory,
         &real_file_ops(),
         "Failed to create blended data set index input.json file.: " + eisdir},
        {"meta is a directory",
         {3, 1},
         setup::meta_is_directory,
         &real_file_ops(),
         "Failed to remove stale blended data set index meta.json file.: " + eisdir},
        {"input write-out fails",
         {3, 1},
         setup::input_is_full,
         &real_file_ops(),
         "Failed to write to blended data set index input.json file.: " + enospc},
        {"index is a directory",
         {3, 1},
         setup::index_is_directory,
         &real_file_ops(),
         "Failed to create blended data set index bin file.: " + eisdir},
        {"record write fails",
         {1000},
         setup::index_is_full,
         &real_file_ops(),
         "Failed to write blended data set index bin file.: " + enospc},
        {"index flush fails",
         {3, 1},
         setup::index_is_full,
         &real_file_ops(),
         "Failed to flush blended data set index bin file.: " + enospc},
        {"index close fails",
         {3, 1},
         setup::none,
         &index_close_fails,
         "Failed to flush blended data set index bin file.: Input/output error (os error 5)"},
        {"meta write fails",
         {3, 1},
         setup::none,
         &meta_write_fails,
         "Failed to write blended data set meta.json file: " + enospc},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = path(c.name);
        ASSERT_TRUE(build({1}, prefix));
        ASSERT_TRUE(file_exists(prefix + ".meta.json"));
        switch (c.prepare) {
            case setup::none:
                break;
            case setup::input_is_directory:
                std::filesystem::remove(prefix + ".input.json");
                std::filesystem::create_directory(prefix + ".input.json");
                break;
            case setup::index_is_directory:
                std::filesystem::remove(prefix + ".bin");
                std::filesystem::create_directory(prefix + ".bin");
                break;
            case setup::meta_is_directory:
                std::filesystem::remove(prefix + ".meta.json");
                std::filesystem::create_directory(prefix + ".meta.json");
                break;
            case setup::input_is_full:
                std::filesystem::remove(prefix + ".input.json");
                std::filesystem::create_symlink("/dev/full", prefix + ".input.json");
                break;
            case setup::index_is_full:
                std::filesystem::remove(prefix + ".bin");
                std::filesystem::create_symlink("/dev/full", prefix + ".bin");
                break;
        }
        EXPECT_FALSE(build(c.sizes, prefix, *c.ops));
        EXPECT_EQ(diagnostic(), c.diagnostic + "\n");
        if (c.name == "record write fails") {
            // A failure inside the loop comes out before the progress line's final line.
            const std::size_t reported = written().find(c.diagnostic);
            ASSERT_NE(reported, std::string::npos);
            EXPECT_EQ(written().substr(reported + c.diagnostic.size(), 5), "\n\x1b[1G");
            EXPECT_TRUE(written().ends_with("it/s]\n"));
        }
        if (c.prepare != setup::meta_is_directory) {
            EXPECT_FALSE(file_exists(prefix + ".meta.json"));
        }
        // The earlier call's input and index files stay where nothing replaced them.
        EXPECT_TRUE(file_exists(prefix + ".input.json"));
        EXPECT_TRUE(file_exists(prefix + ".bin"));
        EXPECT_EQ(temporary_names(), std::vector<std::string>());
        // The process carries on, and the next call under a fresh prefix succeeds.
        EXPECT_TRUE(build({2, 1}, path("after " + c.name)));
    }
}

// Sizes whose records cannot be counted in 64 bits, or whose index file would be longer than 2^64
// - 1 bytes, fail before any file is written: blendindex_build leaves the earlier index whole,
// byte for byte; `sample` removes its meta file, as a failed call of it always has.
TEST_F(run_sequence_test, impossible_totals_fail_before_any_file_is_written) {
    const struct {
        std::vector<std::uint64_t> sizes;
        std::string diagnostic;
    } cases[] = {
        {{18446744073709551615u, 1},
         "Failed to count blended data set index samples.: the dataset sizes add up to more than "
         "18446744073709551615 samples"},
        {{18446744073709551615u},
         "Failed to count blended data set index samples.: 18446744073709551615 samples need more "
         "than 18446744073709551615 bytes of index"},
        {{1152921504606846976u},
         "Failed to count blended data set index samples.: 1152921504606846976 samples need more "
         "than 18446744073709551615 bytes of index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        const std::string prefix = path("blend" + std::to_string(c.sizes.size()));
        ASSERT_TRUE(build({1}, prefix));
        const std::vector<std::string> files = {prefix + ".meta.json", prefix + ".input.json",
                                                prefix + ".bin"};
        std::vector<std::string> before;
        for (const std::string& file : files) before.push_back(read_file(file));
        EXPECT_FALSE(build(c.sizes, prefix));
        EXPECT_EQ(diagnostic(), c.diagnostic + "\n");
        for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(files[i]), before[i]);

        stderr_capture capture;
        run_sample(c.sizes.data(), c.sizes.size(), prefix.data(), prefix.size());
        EXPECT_EQ(capture.text(), c.diagnostic + "\n");
        EXPECT_FALSE(file_exists(prefix + ".meta.json"));
        EXPECT_EQ(read_file(prefix + ".input.json"), "[1]") << "the earlier build's input stays";
        EXPECT_EQ(read_file(prefix + ".bin").size(), 16u);
    }
}

TEST_F(run_sequence_test, a_failed_start_leaves_nothing) {
    struct start_case {
        std::string prefix;
        std::string diagnostic;
    };
    const std::string create = "Failed to create blended data set index input.json file.: ";
    for (const start_case& c : {
             start_case{path("missing/blend"), create + "No such file or directory (os error 2)"},
             start_case{path("zero") + std::string(1, '\0') + "byte",
                        create + "the output prefix contains a zero byte"},
         }) {
        EXPECT_FALSE(build({3, 1}, c.prefix));
        EXPECT_EQ(diagnostic(), c.diagnostic + "\n");
        EXPECT_TRUE(std::filesystem::is_empty(dir())) << "nothing is created";
    }
}

// The directory is opened once: when it is moved away and a new one takes its name while the
// call draws, every file of the call lands in the directory that the call opened, and nothing in
// the new one.
TEST_F(run_sequence_test, a_directory_replaced_during_the_call_gets_none_of_its_files) {
    std::filesystem::create_directory(path("out"));
    const std::string prefix = path("out/blend");
    testing::fake_display display;
    bool moved = false;
    display.on_clock_reading = [&] {
        if (moved) return;
        moved = true;
        std::filesystem::rename(path("out"), path("old"));
        std::filesystem::create_directory(path("out"));
    };
    const std::uint64_t sizes[] = {3, 1};
    ASSERT_EQ(run_build(sizes, 2, prefix.data(), prefix.size(), nullptr, nullptr, 0, nullptr,
                        real_file_ops(), display.registry()),
              BLENDINDEX_OK);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(std::filesystem::is_empty(path("out")));
    EXPECT_EQ(read_file(path("old/blend.meta.json")), meta_text(4));
    EXPECT_EQ(read_file(path("old/blend.input.json")), "[3,1]");
    EXPECT_EQ(read_file(path("old/blend.bin")).size(), 64u);
}

// Temporaries that a killed call left under the call's own names go; others stay, and so do the
// files of every other prefix, also of one that looks like a temporary's name.
TEST_F(run_sequence_test, a_build_removes_the_temporaries_that_killed_calls_left) {
    const std::vector<std::string> abandoned = {
        ".blend.bin.0123abcd.tmp", ".blend.input.json.ffffffff.tmp",
        ".blend.meta.json.00000000.tmp", ".blend.blend.json.a1b2c3d4.tmp"};
    const std::vector<std::string> others = {
        ".other.bin.0123abcd.tmp", ".blend.bin.0123abc.tmp",      ".blend.bin.0123ABCD.tmp",
        "blend.bin.0123abcd.tmp",  ".blend.bin.0123abcd.tmp.old", ".blend.bin.0123abcd"};
    for (const std::string& name : abandoned) write_file(path(name), "left");
    for (const std::string& name : others) write_file(path(name), "kept");
    // Complete indexes whose prefixes look like temporaries of blend's files, in the old way of
    // naming them and in this one.
    const std::vector<std::string> lookalikes = {".tmp.00000000.blend", ".blend.bin.0123abcd"};
    for (const std::string& prefix : lookalikes) ASSERT_TRUE(build({2}, path(prefix)));
    ASSERT_TRUE(build({3, 1}, path("blend"))) << diagnostic();
    for (const std::string& name : abandoned) EXPECT_FALSE(file_exists(path(name))) << name;
    for (const std::string& name : others) EXPECT_TRUE(file_exists(path(name))) << name;
    for (const std::string& prefix : lookalikes) {
        for (const char* suffix : {".input.json", ".bin", ".meta.json"}) {
            EXPECT_TRUE(file_exists(path(prefix + suffix))) << prefix << suffix;
        }
    }
}

// A named pipe at the meta name is written through, as the other names are, and stays a pipe.
TEST_F(run_sequence_test, a_pipe_at_the_meta_name_receives_the_meta_file) {
    const std::string prefix = path("blend");
    const std::string meta = prefix + ".meta.json";
    ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_file(meta); });
    const bool built = build({3, 1}, prefix);
    reader.join();
    EXPECT_TRUE(built) << diagnostic();
    EXPECT_EQ(received, meta_text(4));
    EXPECT_TRUE(std::filesystem::is_fifo(meta));
}

// The index's whole length is reserved before the first record: a disk that cannot hold it fails
// the call at once and is left no larger file; a write that fails later trims the reservation
// back to the records written.
TEST_F(run_sequence_test, the_index_is_reserved_whole_and_trimmed_when_the_call_fails) {
    const file_ops no_room = real_ops_with([](file_ops& ops) {
        ops.fallocate = [](int, int, off_t, off_t) {
            errno = ENOSPC;
            return -1;
        };
    });
    const std::string prefix = path("blend");
    EXPECT_FALSE(build({30000, 10000}, prefix, no_room));
    EXPECT_EQ(diagnostic(),
              "Failed to create blended data set index bin file.: No space left on device (os "
              "error 28)\n");
    EXPECT_EQ(std::filesystem::file_size(prefix + ".bin"), 0u);
    EXPECT_FALSE(file_exists(prefix + ".meta.json"));

    // Writes fail after two buffers' worth.
    static int writes_left;
    writes_left = 2;
    const file_ops full_later = real_ops_with([](file_ops& ops) {
        ops.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
            if (!path_ends_with(fd, ".bin") || writes_left-- > 0) return ::write(fd, data, size);
            errno = ENOSPC;
            return -1;
        };
    });
    EXPECT_FALSE(build({30000, 10000}, prefix, full_later));
    EXPECT_EQ(std::filesystem::file_size(prefix + ".bin"), 2u * 8192);

    // Reserved and written whole, the index is exactly its records.
    ASSERT_TRUE(build({30000, 10000}, prefix));
    EXPECT_EQ(std::filesystem::file_size(prefix + ".bin"), 16u * 40000);
}

// An index that its file system cannot hold fails at once in either mode, before a byte of it is
// reserved or written: one beyond the free space, and one of 2^63 bytes, beyond the largest file
// of any file system (the writer thread used to write on until the disk was full).
TEST_F(run_sequence_test, an_index_its_file_system_cannot_hold_fails_before_any_reservation) {
    static int reservations;
    const file_ops reservations_counted = real_ops_with([](file_ops& ops) {
        ops.fallocate = [](int fd, int mode, off_t offset, off_t length) {
            if (mode == 0) ++reservations;
            return ::fallocate(fd, mode, offset, length);
        };
    });
    // 64 free blocks of the file system's size, at least 64 KiB.
    file_ops little_room = reservations_counted;
    little_room.fstatvfs = [](int fd, struct statvfs* info) {
        const int got = ::fstatvfs(fd, info);
        info->f_bavail = 64;
        return got;
    };
    struct example final {
        std::vector<std::uint64_t> sizes;
        const file_ops* ops;
        std::string cause;
    };
    const std::string prefix = path("blend");
    const auto build_in = [&](const std::vector<std::uint64_t>& sizes, bool writer_thread,
                              const file_ops& ops) {
        callback_progress quiet{callback_progress::report_function()};
        return build_blended_index(build_request{sizes, prefix, {}, writer_thread},
                                   build_hooks{quiet, nullptr, {}}, ops);
    };
    for (const bool writer_thread : {false, true}) {
        for (const example& e : {
                 example{{1u << 20}, &little_room, "No space left on device (os error 28)"},
                 example{{std::uint64_t{1} << 59},
                         &reservations_counted,
                         "File too large (os error 27)"},
             }) {
            SCOPED_TRACE(std::to_string(e.sizes[0]) + (writer_thread ? " writer thread" : ""));
            reservations = 0;
            const std::optional<failure> failed = build_in(e.sizes, writer_thread, *e.ops);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->text(),
                      "Failed to create blended data set index bin file.: " + e.cause);
            EXPECT_EQ(reservations, 0);
            EXPECT_EQ(std::filesystem::file_size(prefix + ".bin"), 0u);
            EXPECT_FALSE(file_exists(prefix + ".meta.json"));
        }
        // What fits is built as before.
        EXPECT_FALSE(build_in({1000, 24}, writer_thread, little_room));
        EXPECT_EQ(std::filesystem::file_size(prefix + ".bin"), 16u * 1024);
    }
}

TEST_F(run_sequence_test, output_files_never_take_a_standard_descriptor) {
    const int saved_stdin = ::dup(STDIN_FILENO);
    ::close(STDIN_FILENO);
    int fd = -1;
    output_directory directory(real_file_ops());
    ASSERT_TRUE(directory.open(path("file")).ok());
    const io_status created = create_output_file(directory, "file", fd);
    const bool stdin_still_closed = ::fcntl(STDIN_FILENO, F_GETFD) < 0;
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ASSERT_TRUE(created.ok());
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(stdin_still_closed);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ::close(fd);
}

}  // namespace
}  // namespace blendindex
