/*
 * Gives each test a directory of its own, with helpers that read, write and stamp files and build
 * the text and bytes of index files. SetUp makes the directory and TearDown removes it; they share
 * dir_, so path() is of use only between the two. Failed reads, writes and stamps are reported to
 * gtest from inside the helpers, so the calling test goes on after them.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/temporary_names.h"
#include "format/index_format.h"

namespace blendindex::testing {

void temp_dir_test::SetUp() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "blendindex-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a buffer it may write to. When it fails, dir_
    // stays empty and gtest skips the test's body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void temp_dir_test::TearDown() {
    std::error_code ignored;
    // Tests may take write permission away; give it back so that everything can be removed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_, ignored)) {
        // A link is passed over because permissions follows it and would change a directory
        // elsewhere. The iterator enters a directory only when it moves on, after the permission
        // is back.
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(dir_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool file_exists(const std::string& path) {
    struct stat info;
    // lstat looks at a link itself, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

bool path_ends_with(int fd, std::string_view suffix) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length < 0) return false;
    // readlink adds no terminating zero, so the length alone bounds the text.
    const std::string_view path(target, static_cast<std::size_t>(length));
    // Without a slash, as in "pipe:[7]", rfind gives npos, and npos + 1 wraps to 0: the whole
    // target is the name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    return name_replaced_by(name).value_or(name).ends_with(suffix);
}

bool file_stamp::operator==(const file_stamp& other) const {
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    // The inode tells a replaced file from the old one even when size and times agree.
    return inode == other.inode && size == other.size && same(modified, other.modified) &&
           same(changed, other.changed);
}

std::map<std::string, file_stamp> directory_stamps(const std::filesystem::path& dir) {
    std::map<std::string, file_stamp> found;
    const auto stamp = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return file_stamp{info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    };
    found.emplace(".", stamp(dir));
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        found.emplace(entry.path().filename().string(), stamp(entry.path()));
    }
    return found;
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string meta_text(std::uint64_t total) {
    // For a total of 4 the text is {"dtype":"uint64","total_count":4,"shape":[4,2]}.
    const std::string n = std::to_string(total);
    return R"({"dtype":"uint64","total_count":)" + n + R"(,"shape":[)" + n + ",2]}";
}

std::string record_bytes(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& records) {
    // The string gets its full size first, so out stays valid while the records are encoded into
    // it.
    std::string bytes(records.size() * record_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    for (const auto& [dataset, sample] : records) {
        encode_record({dataset, sample}, out);
        out += record_size;
    }
    return bytes;
}

}  // namespace blendindex::testing
