/*
 * Turns the words after the program name into one typed command, or into a usage error with a
 * short message. parse_command_line picks a parser by the first word. Apart from parse_help, the
 * parsers pull the remaining words from a word_reader, fill their command struct as they go, and
 * check how the options fit together only after the last word, so options may stand before or
 * after the sizes. Nothing here opens a file or adds up sizes, so limits that depend on the total
 * are left to the run functions in commands.cc. The results own their strings and outlive the
 * views passed in.
 */
#include "command_line.h"

#include <charconv>

namespace blendindex::tool {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to its translation unit. The parsers never consult the text, so a
// new option or command has to be added here and in the usage text of its command by hand.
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
    "    --writer-thread on|off      write the index on a second thread (on by default)\n"
    "  verify PREFIX [--progress M]  check a finished index, every record against the blended\n"
    "                                order (--exact is accepted and does the same)\n"
    "  show PREFIX [--head N] [--at POS]... [--progress M]\n"
    "                                print the sizes and a table per dataset; --head and --at\n"
    "                                print records\n"
    "  records SIZE... [--start A] [--stop B] [--rank R --ranks N] [--text] [--seed S]\n"
    "                                write records [A, B) of the order as PREFIX.bin holds them,\n"
    "                                without a file; the blend options of build apply\n"
    "  counts-at P SIZE...           print how many of the first P records each dataset has\n"
    "  help [COMMAND]                help on the tool or one command (also COMMAND --help)\n"
    "  --version                     print the version\n"
    "'--' ends the options: the words after it are prefixes and sizes.\n"
    "Exit status: 0 ok, 1 a fault in the index or a failed build, 2 bad arguments, 130 and 143\n"
    "a build stopped by SIGINT (Ctrl-C) or SIGTERM.\n";

namespace {

// This text and the four after it are each reached in two ways: COMMAND --help through the
// command's own parser, and help COMMAND through parse_help.
constexpr char build_usage[] =
    "usage: blendindex build PREFIX SIZE... [--weights W,W,... --samples N | --epochs E,E,...]\n"
    "                        [--progress auto|bar|log|none] [--reuse] [--writer-thread on|off]\n"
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
    "  PREFIX.lock, which is created when missing and left in place; each checks for the index\n"
    "  once it holds the lock, so that only the first of them builds. One that finds the lock\n"
    "  held says so once and waits.\n"
    "  --writer-thread: 'on' (the default) writes the index on a second thread while the records\n"
    "  are drawn; 'off' does all of it on one thread. The files are the same.\n"
    "  SIGINT (Ctrl-C) and SIGTERM stop the build and leave no PREFIX.meta.json; the tool says\n"
    "  'PREFIX: stopped by SIGINT' (or SIGTERM).\n"
    "  Exits 0 when the index is complete, 1 when the build failed, 2 on bad arguments, 130\n"
    "  after SIGINT and 143 after SIGTERM.\n";

constexpr char verify_usage[] =
    "usage: blendindex verify PREFIX [--progress auto|bar|log|none] [--exact]\n"
    "  Checks the meta, input and index files of PREFIX against each other, and PREFIX.blend.json\n"
    "  when there is one: its counts must be the input file's sizes, a dataset of weight 0 must\n"
    "  have none, and its sizes with its weights and samples or epochs must give its counts\n"
    "  again. Then runs the blended selection over the sizes and compares every record with it,\n"
    "  reading the index once with memory that grows with the number of datasets only. The\n"
    "  first record that differs is reported. --exact is accepted for older scripts and does the "
    "same.\n"
    "  --progress: 'bar' redraws a percentage on standard error for long files, 'log' prints a\n"
    "  plain line every 5 seconds, 'none' nothing; 'auto' (the default) is 'bar' when standard\n"
    "  error is a terminal and 'log' otherwise.\n"
    "  Exits 0 when everything holds, 1 with the first fault, 2 on bad arguments.\n";

constexpr char show_usage[] =
    "usage: blendindex show PREFIX [--head N] [--at POS]... [--progress auto|bar|log|none]\n"
    "  Prints the sizes, the total and per dataset its size, share of the total, positions of\n"
    "  its first and last record and its largest lag behind its ideal share (in samples).\n"
    "  With PREFIX.blend.json beside the index, its description of the blend comes first.\n"
    "  --head N prints the first N records, --at POS the record at position POS.\n"
    "  --progress: as for verify, while the index is read.\n";

constexpr char records_usage[] =
    "usage: blendindex records SIZE... [--start A] [--stop B] [--text]\n"
    "                          [--weights W,W,... --samples N | --epochs E,E,...] [--seed S]\n"
    "       blendindex records SIZE... --rank R --ranks N [...]\n"
    "       blendindex records --sizes FILE [...]\n"
    "  Writes the records [A, B) of the blended order of the sizes to standard output, computed\n"
    "  without any file: by default the whole order. Each record is 16 bytes, the dataset index\n"
    "  and the sample index as little-endian uint64, exactly as PREFIX.bin of `build` holds them;\n"
    "  --text prints a line 'D J' per record instead.\n"
    "  --rank R --ranks N: the R-th of N contiguous shards of the order, records\n"
    "  [R * total / N, (R + 1) * total / N) rounded down, so that the shards of ranks 0 to N - 1\n"
    "  make up the whole order; not with --start or --stop.\n"
    "  --weights, --samples and --epochs make the order of a blend's counts as `build` does; a\n"
    "  record (d, j) then stands for sample j mod size of dataset d. --seed S writes instead the\n"
    "  sample that each record stands for, shuffled per dataset and pass by the seed.\n"
    "  A reader that closes the pipe early (| head) ends the command quietly with status 0.\n"
    "  Exits 0 when every record was written, 1 when standard output fails, 2 on bad arguments\n"
    "  (a slice beyond the total included).\n";

constexpr char counts_at_usage[] =
    "usage: blendindex counts-at P SIZE... [--weights W,W,... --samples N | --epochs E,E,...]\n"
    "       blendindex counts-at P --sizes FILE [...]\n"
    "  Prints one line per dataset: how many of the first P records of the blended order are of\n"
    "  that dataset. P may be at most the total. The blend options are those of `build`.\n"
    "  Exits 0, or 2 on bad arguments.\n";

// Gives the parsers one way to fail: the usage_error converts both to the variant that they return
// and to the optional that the helpers return or set.
usage_error error(std::string message) { return usage_error{std::move(message)}; }

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// The words of one command, with "--" ending its options.
class word_reader final {
  public:
    // Keeps the span without copying the words, so the caller's array must outlive the reader.
    explicit word_reader(std::span<const std::string_view> args) : args_(args) {}

    // Puts the next word into word and returns false at the end. The first "--" is swallowed: for
    // "a -- --b" the calls give "a", then "--b", which is_option no longer takes for an option. A
    // "--" as the last word simply ends the reading.
    bool next(std::string_view& word) {
        if (i_ == args_.size()) return false;
        word = args_[i_++];
        if (!options_ended_ && word == "--") {
            // Set before the recursive call, so the recursion goes one level deep at most and a
            // second "--" comes out as an ordinary word, a prefix for instance.
            options_ended_ = true;
            return next(word);
        }
        return true;
    }
    // Whether a word read is an option rather than a prefix or a size. A single dash starts no
    // option but -h, so that "-1" is reported as a size that is not one.
    bool is_option(std::string_view word) const {
        // The answer depends on whether "--" has been passed by now, so ask about a word before
        // reading the next one. The parsers put this test before each comparison with an option
        // name; without it, "-- --help" would print help instead of naming a prefix.
        return !options_ended_ && (word.starts_with("--") || word == "-h");
    }
    // Takes the next word as an option's value whatever it looks like, "--" included, and leaves
    // options_ended_ alone. Thus "--sizes --" names a file called "--" and the options go on after
    // it. Returns false when the option was the last word.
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

// Matches the exact lower-case word; on false, choice keeps the value it had.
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

// Reads the value of --progress into choice; given tells whether one came before.
std::optional<usage_error> parse_progress_option(word_reader& words, bool& given,
                                                 progress_choice& choice) {
    std::string_view mode;
    // The value is read and checked before the test for a repeat, so a second --progress with a
    // bad mode is reported for the mode. By the time the repeat is found choice has been
    // overwritten, which does no harm as the callers drop the command on an error.
    if (!words.value(mode) || !parse_progress_choice(mode, choice)) {
        return error("--progress needs auto, bar, log or none");
    }
    if (given) return error("--progress is given twice");
    given = true;
    return std::nullopt;
}

// The options that a build and the order share: the sizes file and the blend. Returns whether
// word was one of them (its value read as well); a bad one sets error.
template <typename Arguments>
bool parse_shared_option(std::string_view word, word_reader& words, Arguments& arguments,
                         std::optional<usage_error>& failed) {
    // True means that the word was consumed, not that it was good, so callers must look at failed
    // after each true. The template works on any struct with weights, epochs, samples and
    // sizes_file members, here build_command and order_arguments.
    if (!words.is_option(word)) return false;
    if (word == "--weights" || word == "--epochs") {
        // A reference to the member itself, so that the two list options share the code below and
        // emplace fills the command directly.
        std::optional<std::vector<double>>& list =
            word == "--weights" ? arguments.weights : arguments.epochs;
        std::string_view text;
        if (!words.value(text)) {
            failed = error(std::string(word) + " needs a list such as 1,0.5");
        } else if (list) {
            // The test for a repeat must come before emplace, which would replace the first list.
            // After a failed parse the member is left engaged with the numbers read so far, and
            // the caller returns the error instead of the command.
            failed = error(std::string(word) + " is given twice");
        } else if (!parse_number_list(text, list.emplace())) {
            // The whole list is quoted, not just the item that failed: parse_number_list shortens
            // its own copy of the view, and text stays as it was given.
            failed = error(std::string(word) + " needs numbers separated by commas, found " +
                           quoted(text));
        }
        return true;
    }
    if (word == "--samples") {
        std::string_view text;
        std::uint64_t samples = 0;
        if (!words.value(text) || !parse_uint64(text, samples)) {
            failed = error("--samples needs a count (0 to 18446744073709551615)");
        } else if (arguments.samples) {
            failed = error("--samples is given twice");
        } else if (samples == 0) {
            // Zero parses as a number but gets its own message, so that the range in the message
            // above can stay the one that parse_uint64 accepts.
            failed = error("--samples must be at least 1");
        } else {
            arguments.samples = samples;
        }
        return true;
    }
    if (word == "--sizes") {
        std::string_view path;
        if (!words.value(path)) {
            failed = error("--sizes needs a file");
        } else if (arguments.sizes_file) {
            failed = error("--sizes is given twice");
        } else {
            arguments.sizes_file = std::string(path);
        }
        return true;
    }
    return false;
}

// A size word, or the error that it is not one.
std::optional<usage_error> parse_size(std::string_view word, std::vector<std::uint64_t>& sizes) {
    std::uint64_t size = 0;
    // A word such as "-1" ends up here, since is_option leaves single-dash words other than "-h"
    // alone. So does a mistyped option after "--".
    if (!parse_uint64(word, size)) {
        return error(quoted(word) + " is not a size (0 to 18446744073709551615)");
    }
    sizes.push_back(size);
    return std::nullopt;
}

// What the shared options must make together, once all words are read.
template <typename Arguments>
std::optional<usage_error> check_shared(const Arguments& arguments, std::string_view command) {
    // Runs after the last word because sizes and --sizes may come in either order. Passing it
    // means that exactly one source of sizes was named; whether the file holds any sizes is found
    // out by gather_sizes in commands.cc.
    if (arguments.sizes_file && !arguments.sizes.empty()) {
        return error("give the sizes either on the command line or with --sizes");
    }
    if (!arguments.sizes_file && arguments.sizes.empty()) {
        return error(std::string(command) + " needs at least one size, or --sizes FILE");
    }
    // Tested before the pairing with --samples, so that giving both blends is reported as such.
    // --epochs with --samples but no --weights falls through to the last of the three tests.
    if (arguments.weights && arguments.epochs) return error("give either --weights or --epochs");
    // plan_counts in commands.cc dereferences samples whenever weights is set and relies on this
    // check having passed.
    if (arguments.weights && !arguments.samples) return error("--weights needs --samples N");
    if (arguments.samples && !arguments.weights) return error("--samples goes with --weights");
    return std::nullopt;
}

std::variant<command, usage_error> parse_build(std::span<const std::string_view> args) {
    build_command build;
    // A flag rather than a test for an empty prefix, so that an empty word still counts as the
    // prefix and the next plain word is read as a size.
    bool have_prefix = false;
    bool have_progress = false;
    bool have_writer_thread = false;
    word_reader words(args);
    std::string_view word;
    std::optional<usage_error> failed;
    while (words.next(word)) {
        // Help wins over whatever is still missing or unread, but not over an error in an earlier
        // word: "build --bogus --help" reports --bogus.
        if (words.is_option(word) && is_help(word)) return help_command{build_usage};
        if (parse_shared_option(word, words, build, failed)) {
            if (failed) return *failed;
        } else if (words.is_option(word) && word == "--progress") {
            if (auto bad = parse_progress_option(words, have_progress, build.progress)) return *bad;
        } else if (words.is_option(word) && word == "--writer-thread") {
            std::string_view choice;
            if (!words.value(choice) || (choice != "on" && choice != "off")) {
                return error("--writer-thread needs on or off");
            }
            if (have_writer_thread) return error("--writer-thread is given twice");
            build.writer_thread = choice == "on";
            have_writer_thread = true;
        } else if (words.is_option(word) && word == "--reuse") {
            // Repeating this flag is accepted, as it carries no value that could conflict.
            build.reuse = true;
        } else if (words.is_option(word)) {
            // This catch-all must stay behind the known options and ahead of the plain words;
            // otherwise a mistyped option would be taken for the prefix or reported as a bad size.
            return error("unexpected " + quoted(word));
        } else if (!have_prefix) {
            // The first plain word is the prefix even when it is a number: "build 10 20" builds
            // the prefix "10" with the single size 20.
            build.prefix = std::string(word);
            // The condition does the work: parse_size appends the size and returns nothing on
            // success, so the body runs only for a word that is not a size.
            have_prefix = true;
        } else if (auto bad = parse_size(word, build.sizes)) {
            return *bad;
        }
    }
    // Comes before check_shared, so that a bare "build" is told about the prefix first and not
    // about the sizes.
    if (!have_prefix) return error("build needs a prefix");
    if (auto bad = check_shared(build, "build")) return *bad;
    return build;
}

// --seed, beside the shared options, for the commands that compute the order.
bool parse_order_option(std::string_view word, word_reader& words, order_arguments& order,
                        std::optional<usage_error>& failed) {
    // Passes on the contract of parse_shared_option: true when the word was consumed, with failed
    // set if it was bad.
    if (parse_shared_option(word, words, order, failed)) return true;
    if (!words.is_option(word) || word != "--seed") return false;
    std::string_view text;
    std::uint64_t seed = 0;
    if (!words.value(text) || !parse_uint64(text, seed)) {
        failed = error("--seed needs a number (0 to 18446744073709551615)");
    } else if (order.seed) {
        failed = error("--seed is given twice");
    } else {
        // Kept as an optional because 0 is a valid seed: order_options in commands.cc turns on
        // seeding when a value is present, whatever that value is.
        order.seed = seed;
    }
    return true;
}

std::variant<command, usage_error> parse_records(std::span<const std::string_view> args) {
    records_command records;
    // Held apart from the command until both are known, because a shard needs the pair and the two
    // options may come in either order.
    std::optional<std::uint64_t> rank;
    std::optional<std::uint64_t> ranks;
    word_reader words(args);
    std::string_view word;
    std::optional<usage_error> failed;
    while (words.next(word)) {
        if (words.is_option(word) && is_help(word)) return help_command{records_usage};
        if (parse_order_option(word, words, records.order, failed)) {
            if (failed) return *failed;
        } else if (words.is_option(word) && (word == "--start" || word == "--stop" ||
                                             word == "--rank" || word == "--ranks")) {
            // Binds to whichever of the four optionals the word names, so one piece of code reads
            // the number, refuses a repeat and stores it. A further option of this kind needs
            // adding both to the condition above and to this chain, whose last arm takes whatever
            // is left.
            std::optional<std::uint64_t>& value = word == "--start"  ? records.start
                                                  : word == "--stop" ? records.stop
                                                  : word == "--rank" ? rank
                                                                     : ranks;
            std::string_view text;
            std::uint64_t number = 0;
            if (!words.value(text) || !parse_uint64(text, number)) {
                return error(std::string(word) + " needs a number (0 to 18446744073709551615)");
            }
            if (value) return error(std::string(word) + " is given twice");
            value = number;
        } else if (words.is_option(word) && word == "--text") {
            records.text = true;
        } else if (words.is_option(word)) {
            return error("unexpected " + quoted(word));
        } else if (auto bad = parse_size(word, records.order.sizes)) {
            return *bad;
        }
    }
    if (auto bad = check_shared(records.order, "records")) return *bad;
    // Compares presence, not values, so either option alone is refused. From here on, testing rank
    // is enough to know that both can be dereferenced.
    if (rank.has_value() != ranks.has_value()) return error("--rank and --ranks go together");
    if (rank) {
        if (records.start || records.stop) return error("give either --rank or --start and --stop");
        // Needed ahead of the next test, which would otherwise refuse every rank as not below 0
        // and so blame the wrong option.
        if (*ranks == 0) return error("--ranks must be at least 1");
        // Ranks count from 0: with --ranks 3 the ranks 0, 1 and 2 pass and 3 is refused.
        if (*rank >= *ranks) {
            return error("--rank " + std::to_string(*rank) + " is not below --ranks " +
                         std::to_string(*ranks));
        }
        // Only the pair is stored, since its bounds need the total, which run_records works out.
        // By the formula in records_usage, 10 records in 3 shards are [0, 3), [3, 6) and [6, 10).
        records.rank = shard{*rank, *ranks};
    }
    // Equal values pass and stand for an empty slice. With only one of the two given there is
    // nothing to compare yet; run_records repeats the test once the missing bound has its default,
    // and checks the stop against the total.
    if (records.start && records.stop && *records.start > *records.stop) {
        return error("--start " + std::to_string(*records.start) + " is beyond --stop " +
                     std::to_string(*records.stop));
    }
    return records;
}

std::variant<command, usage_error> parse_counts_at(std::span<const std::string_view> args) {
    counts_at_command counts;
    // Tells the position, which is the first plain word, from the sizes after it. The value itself
    // cannot serve, since 0 is both its default and a valid position.
    bool have_position = false;
    word_reader words(args);
    std::string_view word;
    std::optional<usage_error> failed;
    while (words.next(word)) {
        if (words.is_option(word) && is_help(word)) return help_command{counts_at_usage};
        // The order's options may come before the position as well, since their values are
        // consumed here and never reach the plain words below.
        if (parse_order_option(word, words, counts.order, failed)) {
            if (failed) return *failed;
        } else if (words.is_option(word)) {
            return error("unexpected " + quoted(word));
        } else if (!have_position) {
            // Only the form is checked here; run_counts_at refuses a position beyond the total
            // once the sizes are known.
            if (!parse_uint64(word, counts.position)) {
                return error(quoted(word) + " is not a position (0 to 18446744073709551615)");
            }
            have_position = true;
        } else if (auto bad = parse_size(word, counts.order.sizes)) {
            return *bad;
        }
    }
    if (!have_position) return error("counts-at needs a position");
    if (auto bad = check_shared(counts.order, "counts-at")) return *bad;
    return counts;
}

std::variant<command, usage_error> parse_verify(std::span<const std::string_view> args) {
    verify_command verify;
    bool have_prefix = false;
    bool have_progress = false;
    word_reader words(args);
    std::string_view word;
    while (words.next(word)) {
        if (words.is_option(word) && is_help(word)) return help_command{verify_usage};
        if (words.is_option(word) && word == "--progress") {
            if (auto bad = parse_progress_option(words, have_progress, verify.progress)) {
                return *bad;
            }
            continue;
        }
        // Every verify is exact now; the option stays so that scripts written for the older,
        // weaker check keep running.
        if (words.is_option(word) && word == "--exact") continue;
        // This command takes no sizes, so a second plain word gets the same message as an unknown
        // option.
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
    bool have_progress = false;
    word_reader words(args);
    std::string_view word;
    while (words.next(word)) {
        if (words.is_option(word) && is_help(word)) return help_command{show_usage};
        if (words.is_option(word) && word == "--progress") {
            if (auto bad = parse_progress_option(words, have_progress, show.progress)) return *bad;
        } else if (words.is_option(word) && (word == "--head" || word == "--at")) {
            std::string_view text;
            std::uint64_t value = 0;
            if (!words.value(text) || !parse_uint64(text, value)) {
                return error(std::string(word) + " needs a count or position (0 or more)");
            }
            // The last --head wins when it is repeated, while each --at adds a position in the
            // order given, duplicates included. run_show cuts a head that is too large down to the
            // total but refuses such a position.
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

// Compares the words directly instead of through a word_reader, so options have no meaning here:
// "help --help" is answered with "no help on '--help'".
std::variant<command, usage_error> parse_help(std::span<const std::string_view> args) {
    if (args.empty()) return help_command{general_usage};
    // Checked before the name is looked up, so "help build show" is refused for 'show' rather than
    // answered for build.
    if (args.size() > 1) return error("help takes one command, found " + quoted(args[1]));
    if (args[0] == "build") return help_command{build_usage};
    if (args[0] == "verify") return help_command{verify_usage};
    if (args[0] == "show") return help_command{show_usage};
    if (args[0] == "records") return help_command{records_usage};
    if (args[0] == "counts-at") return help_command{counts_at_usage};
    if (args[0] == "help") return help_command{general_usage};
    return error("no help on " + quoted(args[0]) +
                 ": the commands are build, verify, show, records and counts-at");
}

}  // namespace

bool parse_number_list(std::string_view text, std::vector<double>& values) {
    // Drops whatever the caller's vector held. On a false return it holds the numbers before the
    // bad item, so callers must not use it then.
    values.clear();
    for (;;) {
        const std::size_t comma = text.find(',');
        // Without a comma the count is npos, and substr takes everything that is left. For "1,0.5"
        // the items are "1" and then "0.5".
        const std::string_view item = text.substr(0, comma);
        double value = 0;
        const auto result = std::from_chars(item.data(), item.data() + item.size(), value);
        // The end pointer must reach the end of the item, or "1x" would pass as 1. from_chars
        // skips no blanks and takes no plus sign, so "1, 2" and "+1" fail, as does a number out of
        // a double's range such as "1e999". Negative numbers do pass; judging the values is left
        // to the caller.
        if (item.empty() || result.ec != std::errc() || result.ptr != item.data() + item.size()) {
            return false;
        }
        values.push_back(value);
        if (comma == std::string_view::npos) return true;
        // Steps past the comma. After a trailing comma, as in "1,", the text is now empty, and the
        // next round refuses the empty item.
        text.remove_prefix(comma + 1);
    }
}

// The command must be the first word: an option placed before it, as in "--reuse build x 5", is
// reported as an unknown command.
std::variant<command, usage_error> parse_command_line(std::span<const std::string_view> args) {
    if (args.empty()) return error("no command given");
    const std::string_view name = args[0];
    // Valid for a lone command name too, where it is an empty span; the test for empty args above
    // makes the subspan legal.
    const std::span<const std::string_view> rest = args.subspan(1);
    if (is_help(name)) return help_command{general_usage};
    // Words after --version, like those after a leading --help, are ignored rather than refused.
    if (name == "--version") return version_command{};
    if (name == "help") return parse_help(rest);
    if (name == "build") return parse_build(rest);
    if (name == "verify") return parse_verify(rest);
    if (name == "show") return parse_show(rest);
    if (name == "records") return parse_records(rest);
    if (name == "counts-at") return parse_counts_at(rest);
    return error("unknown command " + quoted(name));
}

bool parse_uint64(std::string_view text, std::uint64_t& value) {
    // The test for empty text has to come first, as reading text[0] of an empty view is undefined.
    // Leading zeros are accepted, so "007" is 7.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both halves matter: the error code catches numbers above the 64-bit range, and the end
    // pointer catches trailing characters. For "12x" the result is false although value has
    // already become 12, so callers should use value only after true.
    return failed == std::errc() && end == text.data() + text.size();
}

}  // namespace blendindex::tool
