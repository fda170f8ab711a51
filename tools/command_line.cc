#include "command_line.h"

#include "json_reader.h"

namespace blendindex::tool {

const char* const general_usage =
    "usage: blendindex COMMAND ...\n"
    "  build PREFIX SIZE...          build an index of datasets of the given sizes\n"
    "  build PREFIX --sizes FILE     ... with the sizes read from FILE ('-': standard input),\n"
    "                                a JSON array or one size per line\n"
    "  verify PREFIX [--exact]       check a finished index; --exact also compares it with a\n"
    "                                fresh rebuild\n"
    "  show PREFIX [--head N] [--at POS]...\n"
    "                                print the sizes and a table per dataset; --head and --at\n"
    "                                print records\n"
    "  COMMAND --help                help on one command\n"
    "Exit status: 0 ok, 1 a fault in the index or a failed build, 2 bad arguments.\n";

namespace {

constexpr char build_usage[] =
    "usage: blendindex build PREFIX SIZE...\n"
    "       blendindex build PREFIX --sizes FILE\n"
    "  Writes PREFIX.input.json, PREFIX.bin and PREFIX.meta.json for datasets of the given sizes.\n"
    "  FILE holds a JSON array of sizes or one size per line; '-' reads standard input.\n"
    "  Exits 0 when the index is complete, 1 when the build failed, 2 on bad arguments.\n";

constexpr char verify_usage[] =
    "usage: blendindex verify PREFIX [--exact]\n"
    "  Checks the meta, input and index files of PREFIX against each other and every record:\n"
    "  dataset indices below the dataset count, each dataset's samples numbered 0, 1, 2, ...\n"
    "  up to its size. --exact also rebuilds the index in a temporary directory and compares.\n"
    "  Exits 0 when everything holds, 1 with the first fault, 2 on bad arguments.\n";

constexpr char show_usage[] =
    "usage: blendindex show PREFIX [--head N] [--at POS]...\n"
    "  Prints the sizes, the total and per dataset its size, share of the total, positions of\n"
    "  its first and last record and its largest lag behind its ideal share (in samples).\n"
    "  --head N prints the first N records, --at POS the record at position POS.\n";

usage_error error(std::string message, const char* usage) {
    return usage_error{std::move(message), usage};
}

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

bool parse_count(std::string_view text, std::uint64_t& value) { return parse_uint64(text, value); }

std::variant<command, usage_error> parse_build(std::span<const std::string_view> args) {
    build_command build;
    bool have_prefix = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (is_help(word)) return help_command{build_usage};
        if (word == "--sizes") {
            if (i + 1 == args.size()) return error("--sizes needs a file", build_usage);
            if (build.sizes_file) return error("--sizes is given twice", build_usage);
            build.sizes_file = std::string(args[++i]);
        } else if (word.starts_with("--")) {
            return error("unexpected '" + std::string(word) + "'", build_usage);
        } else if (!have_prefix) {
            build.prefix = std::string(word);
            have_prefix = true;
        } else {
            std::uint64_t size = 0;
            if (!parse_count(word, size)) {
                return error(
                    "'" + std::string(word) + "' is not a size (0 to 18446744073709551615)",
                    build_usage);
            }
            build.sizes.push_back(size);
        }
    }
    if (!have_prefix) return error("build needs a prefix", build_usage);
    if (build.sizes_file && !build.sizes.empty()) {
        return error("give the sizes either on the command line or with --sizes", build_usage);
    }
    if (!build.sizes_file && build.sizes.empty()) {
        return error("build needs at least one size, or --sizes FILE", build_usage);
    }
    return build;
}

std::variant<command, usage_error> parse_verify(std::span<const std::string_view> args) {
    verify_command verify;
    bool have_prefix = false;
    for (const std::string_view word : args) {
        if (is_help(word)) return help_command{verify_usage};
        if (word == "--exact") {
            verify.exact = true;
        } else if (word.starts_with("--") || have_prefix) {
            return error("unexpected '" + std::string(word) + "'", verify_usage);
        } else {
            verify.prefix = std::string(word);
            have_prefix = true;
        }
    }
    if (!have_prefix) return error("verify needs a prefix", verify_usage);
    return verify;
}

std::variant<command, usage_error> parse_show(std::span<const std::string_view> args) {
    show_command show;
    bool have_prefix = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (is_help(word)) return help_command{show_usage};
        if (word == "--head" || word == "--at") {
            std::uint64_t value = 0;
            if (i + 1 == args.size() || !parse_count(args[i + 1], value)) {
                return error(std::string(word) + " needs a count or position (0 or more)",
                             show_usage);
            }
            ++i;
            if (word == "--head") {
                show.head = value;
            } else {
                show.at.push_back(value);
            }
        } else if (word.starts_with("--") || have_prefix) {
            return error("unexpected '" + std::string(word) + "'", show_usage);
        } else {
            show.prefix = std::string(word);
            have_prefix = true;
        }
    }
    if (!have_prefix) return error("show needs a prefix", show_usage);
    return show;
}

}  // namespace

std::variant<command, usage_error> parse_command_line(std::span<const std::string_view> args) {
    if (args.empty()) return error("no command given", general_usage);
    const std::string_view name = args[0];
    const std::span<const std::string_view> rest = args.subspan(1);
    if (is_help(name) || name == "help") return help_command{general_usage};
    if (name == "build") return parse_build(rest);
    if (name == "verify") return parse_verify(rest);
    if (name == "show") return parse_show(rest);
    return error("unknown command '" + std::string(name) + "'", general_usage);
}

}  // namespace blendindex::tool
