// A fresh temporary directory per test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace blendindex::testing {

class temp_dir_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // dir() / name as a string.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

// The whole content of a file; fails the test when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// Whether the file open at fd has a name that ends in suffix; a temporary's name is the name it
// replaces.
bool path_ends_with(int fd, std::string_view suffix);

// What a file's stat says of whether anything wrote, renamed or replaced it.
struct file_stamp final {
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;

    bool operator==(const file_stamp& other) const;
};

// Every name in a directory, not following links, and the directory itself as ".", with its stamp:
// equal stamps before and after a call mean that it wrote nothing there.
std::map<std::string, file_stamp> directory_stamps(const std::filesystem::path& dir);

// The bytes that hex spells, two digits a byte.
std::string from_hex(const std::string& hex);

// The meta file of an index of total records.
std::string meta_text(std::uint64_t total);

// The index file bytes of the given (dataset, sample) records.
std::string record_bytes(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& records);

}  // namespace blendindex::testing
