/*
 * Opens the files of an index as one consistent set and hands back what they say, with the record
 * file still open. open_index starts with the meta file, because the length of the record file and
 * the sum of the input counts are both checked against its total_count. A blend description, when
 * there is one, is then computed again from its own inputs and compared with those counts. The
 * opened files are held until each name has been looked up once more, which shows whether one was
 * replaced in between. parse_size_array stands apart and only parses a text of sizes.
 */
#include "index/index_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "base/io_status.h"
#include "index/blend_description.h"
#include "index/index_reader.h"
#include "index/json_reader.h"

namespace blendindex {
namespace {

// What a FIFO, a device or a directory at a name of the index is; the Python package's reader
// says the same.
constexpr std::string_view not_regular_text = "not a regular file";

failure file_failure(failure_kind kind, const std::string& path, const std::string& what) {
    return failure{kind, std::string_view(), path + ": " + what};
}

// Callers pass errno as an argument, so its value is taken before the string building here can
// change it. The number is also kept in the failure, where read_meta looks for ENOENT.
failure unreadable(const std::string& path, int error_number) {
    failure failed =
        file_failure(failure_kind::io_error, path, "cannot read: " + os_error_text(error_number));
    failed.error_number = error_number;
    return failed;
}

// One file of the index, open, with what fstat said of it when it was opened.
struct open_file final {
    // Owns the descriptor, so an early return in any later step closes it. info supplies the size
    // for the length checks and the device and inode numbers for still_named.
    read_only_file file;
    struct stat info {};
};

// Opens path as a regular file without blocking: a FIFO without a writer would otherwise hold the
// call forever.
std::optional<failure> open_regular(const std::string& path, open_file& opened) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return unreadable(path, errno);
    // Ownership is taken before fstat, so the descriptor is closed on the failure paths below too.
    opened.file = read_only_file(fd);
    if (::fstat(fd, &opened.info) != 0) return unreadable(path, errno);
    // The type is asked of the descriptor and not of the name, so it describes the very file that
    // will be read. A directory can be opened read-only and is refused only here.
    if (!S_ISREG(opened.info.st_mode)) {
        return file_failure(failure_kind::bad_index, path,
                            "cannot read: " + std::string(not_regular_text));
    }
    return std::nullopt;
}

// Reads the whole of a file opened above through its descriptor, so that the bytes are those of
// the file whose identity is checked at the end. A file beyond limit is refused unread, and so is
// one that grows beyond it while it is read.
std::optional<failure> read_text(const std::string& path, const open_file& opened,
                                 std::size_t limit, std::string& text) {
    const auto too_large = [&] {
        return file_failure(failure_kind::bad_index, path,
                            "cannot read: larger than " + std::to_string(limit) + " bytes");
    };
    const auto size = static_cast<std::uint64_t>(opened.info.st_size);
    // Checked before the buffer is sized, so an oversized file costs no memory.
    if (size > limit) return too_large();
    // Room for one byte beyond the size tells a file that grew since fstat from one read whole.
    text.resize(static_cast<std::size_t>(size) + 1);
    std::size_t filled = 0;
    for (;;) {
        // A full buffer means the file has outgrown its recorded size. With a limit of 100 and a
        // size of 60 the buffer starts at 61 bytes and grows to min(101, 122) = 101; if that fills
        // as well, the file is over the limit. Growing here also keeps room for the next read,
        // since a read of zero bytes would return 0 and pass for the end of the file.
        if (filled == text.size()) {
            if (text.size() > limit) return too_large();
            text.resize(std::min(limit + 1, 2 * text.size()));
        }
        const ssize_t got = ::read(opened.file.fd(), text.data() + filled, text.size() - filled);
        if (got < 0) {
            // A signal interrupted the call before any byte was read, so it is simply repeated.
            if (errno == EINTR) continue;
            return unreadable(path, errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // Cuts off the spare room, and more if the file shrank after fstat.
    text.resize(filled);
    return std::nullopt;
}

// Whether the name still names the file that was opened under it. stat follows a symbolic link
// as the open did.
bool still_named(const std::string& path, const open_file& opened) {
    struct stat now;
    // Device and inode number together identify a file, and the open descriptor keeps the inode
    // from being reused. A rename over the name therefore shows up as a different pair. A name
    // that cannot be looked up counts as changed.
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == opened.info.st_dev &&
           now.st_ino == opened.info.st_ino;
}

bool is_absent(const std::string& path) {
    struct stat info;
    // lstat looks at a link itself, so one that points nowhere still counts as present. So does a
    // name that fails with another error than ENOENT, which leaves it to the later open to report
    // the reason.
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

failure changed(const std::string& path) {
    return file_failure(failure_kind::io_error, path,
                        "changed while the index was opened; another build may be writing it");
}

std::optional<failure> read_meta(const std::string& path, open_file& opened,
                                 std::uint64_t& total_count, std::string& text) {
    if (std::optional<failure> failed = open_regular(path, opened)) {
        // The hint is added only when the name does not resolve to a file; other failures pass
        // through unchanged.
        if (failed->error_number == ENOENT) {
            failed->cause += "; without it the index is incomplete";
        }
        return failed;
    }
    if (std::optional<failure> failed = read_text(path, opened, meta_file_limit, text)) {
        return failed;
    }
    return parse_meta_text(path, text, total_count);
}

std::optional<failure> check_index_length(const output_paths& paths, const open_file& opened,
                                          std::uint64_t total_count) {
    std::uint64_t expected_size = 0;
    // With 16-byte records a total_count of 2^60 would wrap to 0 and match an empty file. The meta
    // file is blamed, since the number comes from there.
    if (__builtin_mul_overflow(total_count, record_size, &expected_size)) {
        return file_failure(
            failure_kind::bad_index, paths.meta,
            "total_count " + std::to_string(total_count) + " is more records than a file can hold");
    }
    // The size comes from the fstat made at opening, so no record is read.
    const auto file_size = static_cast<std::uint64_t>(opened.info.st_size);
    if (file_size != expected_size) {
        return file_failure(failure_kind::bad_index, paths.index,
                            "expected " + std::to_string(expected_size) + " bytes (16 x " +
                                std::to_string(total_count) + " records), found " +
                                std::to_string(file_size));
    }
    return std::nullopt;
}

std::optional<failure> read_counts(const std::string& path, open_file& opened,
                                   std::uint64_t total_count, std::vector<std::uint64_t>& counts,
                                   std::string& text) {
    if (std::optional<failure> failed = open_regular(path, opened)) return failed;
    if (std::optional<failure> failed = read_text(path, opened, input_file_limit, text)) {
        return failed;
    }
    if (std::optional<failure> failed = parse_input_text(path, text, counts)) return failed;
    const std::optional<std::uint64_t> sum = checked_total_count(counts);
    // An empty sum means the addition overflowed; it is tested first, so the value is read only
    // when there is one.
    if (!sum || *sum != total_count) {
        return file_failure(
            failure_kind::bad_index, path,
            "expected sizes that add up to total_count " + std::to_string(total_count) +
                ", found " +
                (sum ? "a sum of " + std::to_string(*sum) : std::string("a sum beyond 64 bits")));
    }
    return std::nullopt;
}

// Only a name that is not there at all means a plain index; a dangling link or a FIFO at the name
// is opened and refused.
std::optional<failure> read_blend(const output_paths& paths, open_file& opened, bool& present,
                                  opened_index& index, std::string& text) {
    // Set before anything can fail, because open_index later uses it to choose how the name is
    // checked again.
    present = !is_absent(paths.blend);
    if (!present) return std::nullopt;
    if (std::optional<failure> failed = open_regular(paths.blend, opened)) return failed;
    if (std::optional<failure> failed = read_text(paths.blend, opened, blend_file_limit, text)) {
        return failed;
    }
    // index.counts must already be filled by read_counts. index is also the output, but
    // check_blend_text never writes its counts, so the overlap does no harm.
    return check_blend_text(paths.blend, text, paths.input, index.counts, index);
}

}  // namespace

read_only_file::~read_only_file() {
    if (fd_ >= 0) ::close(fd_);
}

read_only_file& read_only_file::operator=(read_only_file&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

std::optional<failure> read_index_file(const std::string& path, std::size_t limit,
                                       std::string& text) {
    open_file opened;
    if (std::optional<failure> failed = open_regular(path, opened)) return failed;
    return read_text(path, opened, limit, text);
}

std::optional<failure> check_blend_text(const std::string& path, std::string_view text,
                                        const std::string& input_path,
                                        const std::vector<std::uint64_t>& counts,
                                        opened_index& index) {
    // Every refusal below leaves index untouched, as it is written only after the last check.
    const auto fault = [&](const std::string& what) {
        return file_failure(failure_kind::bad_index, path, what);
    };
    blend_description description;
    if (std::optional<failure> error = read_blend_description(text, description)) {
        return fault(error->cause);
    }
    const std::vector<std::uint64_t>& described = description.counts;
    // The loop below indexes both vectors with d, so their lengths must agree first.
    if (described.size() != counts.size()) {
        return fault("holds " + std::to_string(described.size()) + " counts for the " +
                     std::to_string(counts.size()) + " sizes of " + input_path);
    }
    for (std::size_t d = 0; d < described.size(); ++d) {
        if (described[d] != counts[d]) {
            return fault("the count of dataset " + std::to_string(d) + " is " +
                         std::to_string(described[d]) + ", " + input_path + " has " +
                         std::to_string(counts[d]));
        }
    }
    // The final loop reads recomputed[d] for each described count, which relies on there being as
    // many sizes as counts.
    if (description.sizes.size() != described.size()) {
        return fault("holds " + std::to_string(description.sizes.size()) + " sizes for " +
                     std::to_string(described.size()) + " counts");
    }
    if (description.of == blend_spec::kind::weighted) {
        // Nothing has compared the number of weights with the number of counts yet, so the loop
        // stops at the shorter. Weights [0, 1] with counts [5, 10] are refused here for dataset 0,
        // with a clearer message than the recomputation would give.
        for (std::size_t d = 0; d < described.size() && d < description.weights.size(); ++d) {
            if (description.weights[d] == 0 && described[d] != 0) {
                return fault("dataset " + std::to_string(d) + " has weight 0 but " +
                             std::to_string(described[d]) + " records");
            }
        }
    }
    std::vector<std::uint64_t> recomputed;
    std::string unused;
    const std::string made_of =
        description.of == blend_spec::kind::weighted ? "the weights" : "the epochs";
    // as_blend points into description, so its vectors may be moved out only after this call.
    if (std::optional<failure> error =
            plan_blend(description.sizes, description.as_blend(), recomputed, unused)) {
        return fault(made_of + " make no blend: " + error->cause);
    }
    // The counts must come out exactly the same. A change to the rounding in the counting
    // functions would therefore make descriptions already on disk fail here.
    for (std::size_t d = 0; d < described.size(); ++d) {
        if (recomputed[d] != described[d]) {
            return fault(made_of + " give dataset " + std::to_string(d) + " " +
                         std::to_string(recomputed[d]) + " records, the counts say " +
                         std::to_string(described[d]));
        }
    }
    index.blend = description.of;
    index.sizes = std::move(description.sizes);
    index.weights = std::move(description.weights);
    index.samples = description.samples;
    index.epochs = std::move(description.epochs);
    return std::nullopt;
}

std::optional<failure> open_index(std::string_view prefix, opened_index& index,
                                  const std::function<void()>& after_opening, index_texts* texts) {
    std::optional<output_paths> paths = make_output_paths(prefix);
    if (!paths) {
        return failure{failure_kind::invalid_argument, std::string_view(),
                       std::string(prefix.substr(0, prefix.find('\0'))) +
                           ": a prefix with a zero byte names no file"};
    }
    // Drops what the caller's object held, including an open descriptor. After a later failure
    // index may be partly filled, but its index_file is not open.
    index = opened_index{};
    index.paths = std::move(*paths);
    // Refers into index, so index.paths must not be replaced while the names are in use.
    const output_paths& names = index.paths;

    open_file meta, input, blend, records;
    bool described = false;
    index_texts read;
    if (auto failed = read_meta(names.meta, meta, index.total_count, read.meta)) return failed;
    if (auto failed = open_regular(names.index, records)) return failed;
    if (auto failed = check_index_length(names, records, index.total_count)) return failed;
    if (auto failed =
            read_counts(names.input, input, index.total_count, index.counts, read.input)) {
        return failed;
    }
    if (auto failed = read_blend(names, blend, described, index, read.blend)) return failed;
    // A plain index has no description to name its sizes, so the counts serve as both; blend is
    // still plain from the reset above.
    if (!described) index.sizes = index.counts;

    // A build that replaced a file since it was opened (it renames each file over the old one)
    // would otherwise hand out a mix of two indexes.
    if (after_opening) after_opening();
    // The names are checked only now that all files are open, since an earlier check would miss a
    // replacement made before the next open.
    if (!still_named(names.meta, meta)) return changed(names.meta);
    if (!still_named(names.index, records)) return changed(names.index);
    if (!still_named(names.input, input)) return changed(names.input);
    // A description that was read must still be the one at its name; if there was none, none may
    // have appeared since.
    if (described ? !still_named(names.blend, blend) : !is_absent(names.blend)) {
        return changed(names.blend);
    }
    // Handed over only after the last check, like the texts below, so the caller receives neither
    // from a mixed set.
    index.index_file = std::move(records.file);
    if (texts != nullptr) *texts = std::move(read);
    return std::nullopt;
}

std::optional<failure> parse_size_array(std::string_view text, std::vector<std::uint64_t>& sizes) {
    const auto line_error = [](std::size_t line, const std::string& message) {
        return failure{failure_kind::invalid_argument, std::string_view(),
                       "line " + std::to_string(line) + ": " + message};
    };
    sizes.clear();
    auto parsed = parse_json(text);
    if (const json_error* error = std::get_if<json_error>(&parsed)) {
        return line_error(error->line, error->message);
    }
    const json_value& document = std::get<json_value>(parsed);
    const json_array* items = document.as_array();
    if (items == nullptr) return line_error(document.line, "expected an array of sizes");
    for (const json_value& item : *items) {
        const std::uint64_t* size = item.as_uint();
        if (size == nullptr) {
            // Drops the sizes gathered so far, so a failed parse leaves the vector empty and not
            // half filled.
            sizes.clear();
            return line_error(item.line,
                              "'" + item.text + "' is not a size (0 to 18446744073709551615)");
        }
        sizes.push_back(*size);
    }
    return std::nullopt;
}

}  // namespace blendindex
