// blendindex: builds a blended index from the command line.
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "blendindex.h"

namespace {

constexpr int exit_complete = 0;
constexpr int exit_incomplete = 1;
constexpr int exit_usage = 2;

constexpr char usage[] =
    "usage: blendindex build PREFIX SIZE...\n"
    "  Writes PREFIX.input.json, PREFIX.bin and PREFIX.meta.json for datasets of the given sizes.\n"
    "  Exits 0 when the index is complete, 1 when the build failed, 2 on bad arguments.\n";

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "blendindex: %s\n%s", problem.c_str(), usage);
    return exit_usage;
}

// Digits only: no sign, no blanks, and nothing beyond 18446744073709551615.
bool parse_size(std::string_view text, std::uint64_t& size) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    return error == std::errc() && end == text.data() + text.size();
}

int build(int argc, char** argv) {
    if (argc < 4) return usage_error("build needs a prefix and at least one size");
    const std::string prefix = argv[2];
    std::vector<std::uint64_t> sizes;
    for (int i = 3; i < argc; ++i) {
        std::uint64_t size = 0;
        if (!parse_size(argv[i], size)) {
            return usage_error("'" + std::string(argv[i]) +
                               "' is not a size (0 to 18446744073709551615)");
        }
        sizes.push_back(size);
    }
    sample(sizes.data(), sizes.size(), prefix.data(), prefix.size());
    struct stat meta;
    return ::stat((prefix + ".meta.json").c_str(), &meta) == 0 ? exit_complete : exit_incomplete;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "build") return build(argc, argv);
    if (argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(usage, stdout);
        return exit_complete;
    }
    return usage_error(argc < 2 ? "no command given"
                                : "unknown command '" + std::string(argv[1]) + "'");
}
