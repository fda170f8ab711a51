#include "command_line.h"

#include <charconv>

#include "lib/json_reader.h"

namespace blendindex::tool {

const char* const general_usage =
    "usage: blendindex COMMAND ...\n"
    "  build PREFIX SIZE...          build an index of datasets of the given sizes\n"
    "  build PREFIX --sizes FILE     ... with the sizes read from FILE ('-': standard input),\n"
    "                                a JSON array or one size per line\n"
    "    --weights W,W,... --samples N\n"
    "                                a blend of N records shared by the weights, repeating or\n"
    "                                leaving out samples\n"
    "    --epochs E,E,...            a blend that takes each dataset E times over\n"
    "    --progress auto|bar|log|none\n"
    "                                the progress line, a log line every 5 s, or nothing\n"
    "    --reuse                     keep a complete index of the same sizes, under PREFIX.lock\n"
    "  verify PREFIX                 check a finished index, every record against the blended\n"
    "                                order (--exact is accepted and does the same)\n"
    "  show PREFIX [--head N] [--at POS]...\n"
    "                                print the sizes and a table per dataset; --head and --at\n"
    "                                print records\n"
    "  help [COMMAND]                help on the tool or one command (also COMMAND --help)\n"
    "  --version                     print the version\n"
    "'--' ends the options: the words after it are prefixes and sizes.\n"
    "Exit status: 0 ok, 1 a fault in the index or a failed build, 2 bad arguments, 130 and 143\n"
    "a build stopped by SIGINT (Ctrl-C) or SIGTERM.\n";

namespace {

constexpr char build_usage[] =
    "usage: blendindex build PREFIX SIZE... [--weights W,W,... --samples N | --epochs E,E,...]\n"
    "                        [--progress auto|bar|log|none] [--reuse]\n"
    "       blendindex build PREFIX --sizes FILE [...]\n"
    "  Writes PREFIX.input.json, PREFIX.bin and PREFIX.meta.json for datasets of the given sizes.\n"
    "  FILE holds a JSON array of sizes or one size per line; '-' reads standard input.\n"
    "  --weights and --samples: N records in all, shared in proportion to the weights (a dataset\n"
    "  of weight 0 gets none). --epochs: each dataset's size times E records, rounded to the\n"
    "  nearest. Either way a record (d, j) stands for sample j mod size of dataset d, the index\n"
    "  is built over these counts, and PREFIX.blend.json records the sizes, the weights or\n"
    "  epochs and the counts. Any build of PREFIX first removes an earlier PREFIX.blend.json.\n"
    "  --progress: 'bar' redraws one line on standard error, 'log' prints a plain line every\n"
    "  5 seconds and one at the end, 'none' prints nothing but the reason of a failure; 'auto'\n"
    "  (the default) is 'bar' when standard error is a terminal and 'log' otherwise.\n"
    "  --reuse: when PREFIX already names a complete index of the same counts (and blend), keep\n"
    "  it. Builders of one PREFIX with --reuse take turns through an exclusive flock on\n"
    "  PREFIX.lock, which is created when missing and left in place; each checks again once it\n"
    "  holds the lock, so that only the first of them builds.\n"
    "  SIGINT (Ctrl-C) and SIGTERM stop the build and leave no PREFIX.meta.json.\n"
    "  Exits 0 when the index is complete, 1 when the build failed, 2 on bad arguments, 130\n"
    "  after SIGINT and 143 after SIGTERM.\n";

constexpr char verify_usage[] =
    "usage: blendindex verify PREFIX [--exact]\n"
    "  Checks the meta, input and index files of PREFIX against each other, then runs the\n"
    "  blended selection over the sizes and compares every record with it, reading the index\n"
    "  once with memory that grows with the number of datasets only. The first record that\n"
    "  differs is reported. --exact is accepted for older scripts and does the same.\n"
    "  Exits 0 when everything holds, 1 with the first fault, 2 on bad arguments.\n";

constexpr char show_usage[] =
    "usage: blendindex show PREFIX [--head N] [--at POS]...\n"
    "  Prints the sizes, the total and per dataset its size, share of the total, positions of\n"
    "  its first and last record and its largest lag behind its ideal share (in samples).\n"
    "  With PREFIX.blend.json beside the index, its description of the blend comes first.\n"
    "  --head N prints the first N records, --at POS the record at position POS.\n";

usage_error error(std::string message) { return usage_error{std::move(message)}; }

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// The words of one command, with "--" ending its options.
class word_reader final {
  public:
    explicit word_reader(std::span<const std::string_view> args) : args_(args) {}

    bool next(std::string_view& word) {
        if (i_ == args_.size()) return false;
        word = args_[i_++];
        if (!options_ended_ && word == "--") {
            options_ended_ = true;
            return next(word);
        }
        return true;
    }
    // Whether a word read is an option rather than a prefix or a size. A single dash starts no
    // option but -h, so that "-1" is reported as a size that is not one.
    bool is_option(std::string_view word) const {
        return !options_ended_ && (word.starts_with("--") || word == "-h");
    }
    bool value(std::string_view& word) {
        if (i_ == args_.size()) return false;
        word = args_[i_++];
        return true;
    }

  private:
    std::span<const std::string_view> args_;
    std::size_t i_ = 0;
    bool options_ended_ = false;
};

bool parse_progress_choice(std::string_view text, progress_choice& choice) {
    if (text == "auto") {
        choice = progress_choice::auto_choice;
    } else if (text == "bar") {
        choice = progress_choice::bar;
    } else if (text == "log") {
        choice = progress_choice::log;
    } else if (text == "none") {
        choice = progress_choice::none;
    } else {
        return false;
    }
    return true;
}

std::variant<command, usage_error> parse_build(std::span<const std::string_view> args) {
    build_command build;
    bool have_prefix = false;
    bool have_progress = false;
    word_reader words(args);
    std::string_view word;
    while (words.next(word)) {
        if (words.is_option(word) && is_help(word)) return help_command{build_usage};
        if (words.is_option(word) && (word == "--weights" || word == "--epochs")) {
            std::optional<std::vector<double>>& list =
                word == "--weights" ? build.weights : build.epochs;
            std::string_view text;
            if (!words.value(text)) return error(std::string(word) + " needs a list such as 1,0.5");
            if (list) return error(std::string(word) + " is given twice");
            list.emplace();
            if (!parse_number_list(text, *list)) {
                return error(std::string(word) + " needs numbers separated by commas, found " +
                             quoted(text));
            }
        } else if (words.is_option(word) && word == "--samples") {
            std::string_view text;
            std::uint64_t samples = 0;
            if (!words.value(text) || !parse_uint64(text, samples)) {
                return error("--samples needs a count (0 to 18446744073709551615)");
            }
            if (build.samples) return error("--samples is given twice");
            if (samples == 0) return error("--samples must be at least 1");
            build.samples = samples;
        } else if (words.is_option(word) && word == "--progress") {
            std::string_view mode;
            if (!words.value(mode) || !parse_progress_choice(mode, build.progress)) {
                return error("--progress needs auto, bar, log or none");
            }
            if (have_progress) return error("--progress is given twice");
            have_progress = true;
        } else if (words.is_option(word) && word == "--reuse") {
            build.reuse = true;
        } else if (words.is_option(word) && word == "--sizes") {
            std::string_view path;
            if (!words.value(path)) return error("--sizes needs a file");
            if (build.sizes_file) return error("--sizes is given twice");
            build.sizes_file = std::string(path);
        } else if (words.is_option(word)) {
            return error("unexpected " + quoted(word));
        } else if (!have_prefix) {
            build.prefix = std::string(word);
            have_prefix = true;
        } else {
            std::uint64_t size = 0;
            if (!parse_uint64(word, size)) {
                return error(quoted(word) + " is not a size (0 to 18446744073709551615)");
            }
            build.sizes.push_back(size);
        }
    }
    if (!have_prefix) return error("build needs a prefix");
    if (build.sizes_file && !build.sizes.empty()) {
        return error("give the sizes either on the command line or with --sizes");
    }
    if (!build.sizes_file && build.sizes.empty()) {
        return error("build needs at least one size, or --sizes FILE");
    }
    if (build.weights && build.epochs) return error("give either --weights or --epochs");
    if (build.weights && !build.samples) return error("--weights needs --samples N");
    if (build.samples && !build.weights) return error("--samples goes with --weights");
    return build;
}

std::variant<command, usage_error> parse_verify(std::span<const std::string_view> args) {
    verify_command verify;
    bool have_prefix = false;
    word_reader words(args);
    std::string_view word;
    while (words.next(word)) {
        if (words.is_option(word) && is_help(word)) return help_command{verify_usage};
        // Every verify is exact now; the option stays so that scripts written for the older,
        // weaker check keep running.
        if (words.is_option(word) && word == "--exact") continue;
        if (words.is_option(word) || have_prefix) return error("unexpected " + quoted(word));
        verify.prefix = std::string(word);
        have_prefix = true;
    }
    if (!have_prefix) return error("verify needs a prefix");
    return verify;
}

std::variant<command, usage_error> parse_show(std::span<const std::string_view> args) {
    show_command show;
    bool have_prefix = false;
    word_reader words(args);
    std::string_view word;
    while (words.next(word)) {
        if (words.is_option(word) && is_help(word)) return help_command{show_usage};
        if (words.is_option(word) && (word == "--head" || word == "--at")) {
            std::string_view text;
            std::uint64_t value = 0;
            if (!words.value(text) || !parse_uint64(text, value)) {
                return error(std::string(word) + " needs a count or position (0 or more)");
            }
            if (word == "--head") {
                show.head = value;
            } else {
                show.at.push_back(value);
            }
        } else if (words.is_option(word) || have_prefix) {
            return error("unexpected " + quoted(word));
        } else {
            show.prefix = std::string(word);
            have_prefix = true;
        }
    }
    if (!have_prefix) return error("show needs a prefix");
    return show;
}

std::variant<command, usage_error> parse_help(std::span<const std::string_view> args) {
    if (args.empty()) return help_command{general_usage};
    if (args.size() > 1) return error("help takes one command, found " + quoted(args[1]));
    if (args[0] == "build") return help_command{build_usage};
    if (args[0] == "verify") return help_command{verify_usage};
    if (args[0] == "show") return help_command{show_usage};
    if (args[0] == "help") return help_command{general_usage};
    return error("no help on " + quoted(args[0]) + ": the commands are build, verify and show");
}

}  // namespace

bool parse_number_list(std::string_view text, std::vector<double>& values) {
    values.clear();
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        double value = 0;
        const auto result = std::from_chars(item.data(), item.data() + item.size(), value);
        if (item.empty() || result.ec != std::errc() || result.ptr != item.data() + item.size()) {
            return false;
        }
        values.push_back(value);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

std::variant<command, usage_error> parse_command_line(std::span<const std::string_view> args) {
    if (args.empty()) return error("no command given");
    const std::string_view name = args[0];
    const std::span<const std::string_view> rest = args.subspan(1);
    if (is_help(name)) return help_command{general_usage};
    if (name == "--version") return version_command{};
    if (name == "help") return parse_help(rest);
    if (name == "build") return parse_build(rest);
    if (name == "verify") return parse_verify(rest);
    if (name == "show") return parse_show(rest);
    return error("unknown command " + quoted(name));
}

}  // namespace blendindex::tool
