// Proportional selection: every draw takes the dataset that has contributed the smallest fraction
// of its own samples so far, the lowest index among equals.
//
// Four strategies give the same stream: a plain scan of every fraction; a placement of the draws of
// one range of fractions at a time at their ranks, counted in closed form, the fastest for a
// handful of datasets; a calendar that sorts the draws of one range of fractions at a time, the
// fastest from there on; and a loser tree that finds the same minimum in log2(dataset count)
// steps, for sizes too large for the other two, with the scan below a handful of datasets. The hot
// loop picks one once, through proportional_selection::visit, and then calls it directly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "format/index_format.h"

namespace blendindex {

// The fraction is recomputed from the counter at every draw, never accumulated. A size of 0 gives
// positive infinity, which no other fraction reaches.
inline double fraction_of(std::uint64_t drawn, std::uint64_t size) {
    return static_cast<double>(drawn) / static_cast<double>(size);
}

// The number of draws k < size whose key fraction_of(k, size) is below bound, computed as the
// calendar does, without a division in most cases (see calendar_selection), and exactly: the very
// doubles a scan would compare decide. Needs size <= calendar_selection::largest_size (2^52).
std::uint64_t keys_below(double bound, std::uint64_t size);

// Whether this processor runs the kernels compiled for AVX2 and FMA, which the calendar and the
// ranks then take; the baseline kernels give the same records.
bool wide_kernel_available();

// The kernels of rank_selection, which all give the same records: AVX-512 places eight keys at a
// time where AVX2 and FMA, or the baseline, place four.
enum class rank_kernel : std::uint8_t { baseline, avx2, avx512 };

// The widest rank kernel this processor runs, the one rank_selection takes.
rank_kernel widest_rank_kernel();

// Scans every fraction on every draw and keeps the first minimum.
class plain_scan_selection final {
  public:
    // Keeps a view of dataset_sizes, which must outlive the selection. Allocates two arrays of
    // dataset_sizes.size() elements (std::bad_alloc when that fails).
    explicit plain_scan_selection(std::span<const std::uint64_t> dataset_sizes);
    // Continues the stream after the draws counted in drawn_so_far (one count per dataset), which
    // must be the counts of some position of the stream (see counts_before in lib/seek.h).
    plain_scan_selection(std::span<const std::uint64_t> dataset_sizes,
                         std::span<const std::uint64_t> drawn_so_far);

    // The next record. Datasets of size 0 are never drawn; the caller draws at most the sum of
    // the sizes times, so a dataset with samples left always exists.
    BlendedIndexEntry draw() {
        const std::size_t chosen = first_minimum();
        const std::uint64_t drawn_before = number_sampled_[chosen]++;
        sampled_fraction_[chosen] = fraction_of(number_sampled_[chosen], dataset_sizes_[chosen]);
        return {chosen, drawn_before};
    }

    std::span<const std::uint64_t> number_sampled() const { return number_sampled_; }

  private:
    std::size_t first_minimum() const {
        std::size_t best = 0;
        for (std::size_t d = 1; d < sampled_fraction_.size(); ++d) {
            if (sampled_fraction_[d] < sampled_fraction_[best]) best = d;
        }
        return best;
    }

    std::span<const std::uint64_t> dataset_sizes_;
    std::vector<std::uint64_t> number_sampled_;
    std::vector<double> sampled_fraction_;
};

// A loser tree over the datasets' fractions. Each draw takes the winner and replays its matches
// from its leaf to the root, one comparison per level.
//
// A match compares (fraction, dataset index) as one unsigned 128-bit key: the bits of a
// non-negative double order as its value does, infinity included, and the index below them makes
// the lower index win a tie, as the first minimum of a scan does. Comparing whole keys also lets
// the compiler pick the winner of a match without a branch, whose outcome no predictor could guess.
class tournament_selection final {
  public:
    // Keeps a view of dataset_sizes, which must outlive the selection; needs at least one dataset.
    // Allocates O(dataset_sizes.size()) memory (std::bad_alloc when that fails).
    explicit tournament_selection(std::span<const std::uint64_t> dataset_sizes);
    // Continues the stream after the draws counted in drawn_so_far, as plain_scan_selection's
    // constructor of the same form does.
    tournament_selection(std::span<const std::uint64_t> dataset_sizes,
                         std::span<const std::uint64_t> drawn_so_far);

    // The next record, the same as plain_scan_selection::draw would give.
    BlendedIndexEntry draw() {
        const std::size_t chosen = winner_;
        const std::uint64_t drawn_before = number_sampled_[chosen]++;
        // The new fraction was computed at the previous draw of this dataset, so the division
        // stays off the path from one draw to the next; this draw prepares the one after it.
        key rising = make_key(next_fraction_[chosen], chosen);
        next_fraction_[chosen] = fraction_of(drawn_before + 2, dataset_sizes_[chosen]);
        for (std::size_t node = (leaf_count_ + chosen) / 2; node != 0; node /= 2) {
            const key stored = losers_[node];
            const bool stored_wins = stored < rising;
            losers_[node] = stored_wins ? rising : stored;
            rising = stored_wins ? stored : rising;
        }
        winner_ = static_cast<std::size_t>(rising);
        return {chosen, drawn_before};
    }

    std::span<const std::uint64_t> number_sampled() const { return number_sampled_; }

  private:
    __extension__ typedef unsigned __int128 key;  // a GCC and Clang type, outside ISO C++
    static key make_key(double fraction, std::size_t dataset) {
        return (key{std::bit_cast<std::uint64_t>(fraction)} << 64) | dataset;
    }

    std::span<const std::uint64_t> dataset_sizes_;
    std::vector<std::uint64_t> number_sampled_;
    // The fraction each dataset will have after its next draw.
    std::vector<double> next_fraction_;
    // A power of two at least the dataset count; the leaves past the last dataset hold infinity
    // with indices above every dataset's, so they never win.
    std::size_t leaf_count_;
    // losers_[n] for 1 <= n < leaf_count_: the loser of the match at node n, whose children are
    // 2n and 2n + 1; leaf d is node leaf_count_ + d. losers_[0] is unused.
    std::vector<key> losers_;
    std::size_t winner_;
};

// Takes the records in order of their keys, a bucket of keys at a time.
//
// Why this gives the scan's stream: the k-th draw of dataset d (k = 0 .. size - 1) happens when
// its fraction is fraction_of(k, size), so give that draw the key (fraction_of(k, size), d). A
// dataset's keys increase with k, because the conversions are exact (size <= largest_size) and a
// correctly rounded division is monotone in its numerator (and the quotients differ by at least
// 1 / size >= 2^-52, more than the spacing of doubles below 1). Then every draw of the scan takes
// the smallest (fraction, index) among the next keys of the datasets with samples left: a finished
// dataset's fraction is size / size = 1.0 exactly, while every key is at most
// fraction_of(size - 1, size) <= 1 - 2^-52 < 1, so a finished dataset never wins while another has
// samples left, and the caller stops drawing when none has; an empty dataset starts at infinity
// and has no keys. That is a merge of the datasets' key sequences, whose output is every key
// sorted by (fraction, index); no two keys are equal, as a dataset's own keys differ. Sorting the
// keys of a range of fractions at a time gives the same order, as long as the ranges follow each
// other and together cover every key.
//
// The ranges are the buckets [bound(b - 1), bound(b)) for b = 0 .. bucket count - 1, with
// bound(-1) = 0.0 and bound(b) = fraction_of(b + 1, bucket count), which grows with b and ends at
// exactly 1.0. A dataset's keys in a bucket are k = walked .. end - 1, where walked counts its keys
// in the buckets before and end is the first k at or after walked with k = size or
// fraction_of(k, size) >= bound. Because the keys increase, end follows from the rounded product
// bound x size: when that product lies clear of integers by a margin that covers every rounding
// involved, end is its floor plus one (see end_of_keys_below); otherwise an estimate is moved until
// fraction_of(end - 1, size) < bound <= fraction_of(end, size), computing the very doubles the scan
// would compare. Only the datasets with keys in a bucket are visited: each notes the bucket of its
// next key, found the same two ways from k x (bucket count / size) (see bucket_of_key), and a scan
// of those notes, four at a time where the processor has AVX2, picks the datasets of a bucket, in
// dataset order. That order matters to the sort below: keys tied across datasets (k / size equal,
// 1/2 for every even size) are collected, and scattered, already in order.
//
// With many datasets most visits take one key or two, and which of them no branch predictor can
// guess when the sizes vary. A dataset smaller than the bucket count has at most one key in a
// bucket, and one below twice the bucket count at most two (see the constructor), so there are two
// kinds of visit, which collect the same keys. One takes the single key of a dataset below the
// first limit with no estimate of its end, and any other dataset the general way. The other makes
// the next two keys of every dataset with one division of two lanes, keeps the second only when it
// is below the bound, and goes the general way only for the datasets above the second limit that
// have more. The second kind costs a key and a count more per visit, so a calendar makes it only
// where datasets between the limits make a good share of the visits.
//
// The sort of a bucket is a counting sort on the top bits of the distance of the fraction's bits
// from the bucket's lower bound, with about one key per value of those bits, counted while the keys
// are collected; a scatter by them; and an insertion sort by the whole key (fraction, index) that
// puts the few keys that share a value in order, visiting only the keys found below the key before
// them. Bits of non-negative doubles order as their values do, so keys with smaller top bits are
// smaller. Should the insertion sort move keys far more often than that (many tied keys that land
// next to other keys), a comparison sort of the whole key finishes the job; the first bucket,
// which spans many binades where the top bits do not spread the keys, is sorted that way from the
// start.
//
// A sorted key is its record: the key carries its dataset and k. A bucket holds enough keys to stay
// in the second-level cache, or a quarter as many as there are datasets, which keeps the scan of
// the notes short; memory is O(datasets) whatever the sizes add up to.
class calendar_selection final {
  public:
    // Sizes above this can give keys that are not monotone, or a last key that rounds to 1.0.
    static constexpr std::uint64_t largest_size = std::uint64_t{1} << 52;
    // More datasets than this are not numbered by the visits' 32-bit indices.
    static constexpr std::size_t most_datasets = std::size_t{1} << 28;
    // Whether there are at most most_datasets and every size is at most largest_size and at most
    // 2^sample_bits: the keys below a size must fit beside the dataset's number in a key (2^36 or
    // more).
    static bool accepts(std::span<const std::uint64_t> dataset_sizes);

    // Needs accepts(dataset_sizes). Allocates O(dataset_sizes.size()) memory (std::bad_alloc when
    // that fails) and keeps no view of dataset_sizes.
    explicit calendar_selection(std::span<const std::uint64_t> dataset_sizes);
    // As above, with buckets that hold about keys_per_bucket keys each (at least 1), which only
    // changes the speed and the memory.
    calendar_selection(std::span<const std::uint64_t> dataset_sizes, std::uint64_t keys_per_bucket);
    // Continues the stream after the draws counted in drawn_so_far, which must be the counts of
    // some position of the stream (see counts_before in lib/seek.h): the datasets' next keys are
    // then the smallest ones left, and the buckets before the first of them are skipped, so the
    // records after that position cost what they would from the start. Empty drawn_so_far means
    // no draws yet.
    calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                       std::span<const std::uint64_t> drawn_so_far);
    calendar_selection(std::span<const std::uint64_t> dataset_sizes,
                       std::span<const std::uint64_t> drawn_so_far, std::uint64_t keys_per_bucket);

    // The next record, the same as plain_scan_selection::draw would give.
    BlendedIndexEntry draw() {
        if (next_ == ready_end_) [[unlikely]]
            fill_next_bucket();
        return record_of(*next_++);
    }
    // The next count records, the same as count calls of draw would give.
    void draw_many(BlendedIndexEntry* out, std::size_t count);

    // The draws of every dataset so far. Costs O(datasets), and O(bucket) more between the first
    // and the last draw of a bucket.
    std::span<const std::uint64_t> number_sampled() const;

  private:
    // A key, with the bits of the fraction as its value: they order as the fraction does. Its
    // dataset field holds the dataset above its low sample_bits_ bits, which hold k; so (value,
    // dataset field) orders keys as (fraction, dataset) does, as a dataset's own keys differ in
    // value.
    struct entry {
        std::uint64_t dataset;
        std::uint64_t value;
    };
    // The bits of a key's dataset field below the dataset's number, for this many datasets: at most
    // 52, since no size is larger than largest_size.
    static int sample_bits(std::size_t datasets);
    // A dataset, all that a visit reads and writes, in one line of the caches, which with many
    // datasets each visit misses. next_fraction is fraction_of(walked, size), the dataset's next
    // key, where it has keys left.
    struct alignas(32) cursor {
        double next_fraction;
        std::uint64_t size;
        // bucket count / size: k x buckets_per_key is within two roundings of k x bucket count
        // / size, which tells the bucket of key k without the division (see bucket_of_key).
        double buckets_per_key;
        std::uint64_t walked;  // keys collected into buckets so far
    };
    // The bucket of a dataset with no keys left.
    static constexpr std::uint64_t no_bucket = ~std::uint64_t{0};

    // Tests run the baseline kernel where AVX2 is present, and either kind of visit.
    friend struct selection_probe;

    // Collects and sorts the keys of the next bucket that has any, and points next_ at its keys,
    // with the kernel compiled for AVX2, FMA and BMI2 where the processor has them: fill_bucket,
    // inlined into both kernels with the functions it calls.
    void fill_next_bucket() {
        if (wide_kernel_) {
            fill_next_bucket_wide();
        } else {
            fill_next_bucket_baseline();
        }
    }
    void fill_next_bucket_wide();
    void fill_next_bucket_baseline();
    // wide is which kernel it is inlined into: a constant there.
    void fill_bucket(bool wide);
    // Appends the keys of bucket, below bound, of every dataset whose next key is in it to keys_,
    // counting their sub-bucket values (the bits above shift of their distance from base), and
    // notes the bucket of each one's next key. Returns the number of keys. The visits are of the
    // kind two_key_visits_ says.
    std::size_t collect_keys(std::uint64_t bucket, double bound, std::uint64_t base, int shift,
                             bool wide);
    // An upper bound on the keys that visit_count datasets have in the bucket [floor, bound).
    std::size_t most_keys_in_bucket(double floor, double bound, std::size_t visit_count) const;
    // The first bucket at or after from whose bound is above fraction, which is below 1.0.
    std::uint64_t bucket_of(double fraction, std::uint64_t from) const;
    // The same for key k of the dataset of c, whose fraction is fraction.
    std::uint64_t bucket_of_key(std::uint64_t k, double fraction, const cursor& c,
                                std::uint64_t from) const;
    // Sorts the count keys of keys_ by (value, dataset), from the sub-bucket counts (or the
    // partition counts, when the scatter takes two passes); returns where the sorted keys are, in
    // sorted_ or in keys_. wide as for fill_bucket.
    entry* sort_keys(std::size_t count, std::uint64_t base, int shift, bool wide);
    // The record of a sorted key, made as the record is handed out.
    BlendedIndexEntry record_of(const entry& key) const {
        return {key.dataset >> sample_bits_, key.dataset & sample_mask_};
    }

    // The records of count sorted keys, with AVX2.
    void records_of_wide(const entry* keys, BlendedIndexEntry* out, std::size_t count) const;

    // Whether more than this many moves per key end the insertion sort.
    static constexpr std::size_t insertion_moves_per_key = 8;
    // Sub-buckets of up to 2^largest_scatter_bits keys are scattered in one pass: their counts and
    // keys fit in the second-level cache.
    static constexpr int largest_scatter_bits = 15;
    // Otherwise partitions of 2^partition_bits sub-buckets each are scattered again.
    static constexpr int partition_bits = 12;

    mutable std::vector<std::uint64_t> drawn_;  // what number_sampled() returns
    std::vector<cursor> cursors_;               // per dataset; those of empty ones hold only walked
    std::vector<std::uint64_t> next_bucket_;    // per dataset, the bucket of its next key
    std::vector<std::uint32_t> visits_;  // the datasets with keys in the bucket, and room for 3
    int sample_bits_;
    std::uint64_t sample_mask_;
    std::uint64_t bucket_count_;
    std::uint64_t buckets_filled_ = 0;
    bool wide_kernel_ = wide_kernel_available();
    double bucket_floor_ = 0.0;  // the bound below the next bucket's keys
    double size_sum_ = 0.0;      // of every dataset's size
    int sub_bucket_bits_;        // log2 of the number of sub-buckets
    int split_bits_;             // the low bits of a sub-bucket left to a second pass, or 0
    std::vector<entry> keys_;    // in the order they were collected
    std::vector<entry> sorted_;  // the keys of the bucket in order
    std::vector<std::uint32_t> out_of_order_;       // where sorted_ has keys below the key before
    std::vector<std::uint32_t> sub_bucket_counts_;  // of sub-buckets, or of partitions
    std::vector<std::uint32_t> partition_counts_;   // of the sub-buckets of one partition
    // Sizes below one_key_limit_ have at most one key in any bucket, and below two_key_limit_ at
    // most two.
    double one_key_limit_ = 0.0;
    double two_key_limit_ = 0.0;
    bool two_key_visits_ = false;  // the kind of visit, see above
    const entry* next_ = nullptr;
    const entry* ready_end_ = nullptr;
};

// For a handful of datasets: the keys of a bucket of fractions, as calendar_selection defines them,
// each put straight at its rank in the bucket, with no sort.
//
// A key (f, d), f = fraction_of(k, size of d), comes after exactly the keys of d below k and, of
// every other dataset e, those whose fraction is below f, or at most f when e < d (ties go to the
// lower index). So its position in the stream is k plus, for every other dataset, the number of
// its keys before f, and its rank in the bucket is that less the keys of all datasets below the
// bucket. Only the datasets with keys in the bucket count there: any other has the same number of
// keys before every key of the bucket, the number below it. The count for dataset e is
// floor(f x size of e) + 1 when the rounded product lies clear of integers (the margin argument of
// end_of_keys_below in selection.cc: then no key of e is equal to f, and the count is the same
// whether ties count or not); near an integer that the sizes often make it exactly (ties_often), it
// follows from the tie; otherwise it is found with the very divisions a scan compares. The counts
// of four keys at a time are computed in one pass of vector arithmetic (of eight with AVX-512,
// and with AVX2 and FMA, when the processor has them), and the keys whose products fall near
// integers otherwise are fixed up after it, one by one.
class rank_selection final {
  public:
    // More datasets than this cost more in counts per key than the calendar's sort does.
    static constexpr std::size_t most_datasets = 8;
    // At most most_datasets datasets, of at most calendar_selection::largest_size samples in all.
    static bool accepts(std::span<const std::uint64_t> dataset_sizes);
    // Whether one in at most 64 keys of the placed dataset ties exactly with a key of the rival,
    // and every estimate of a count of the rival's keys that lies near an integer is that integer:
    // k s' / s = k p / q in lowest terms, an integer for every q-th key, lies at least 1 / q off
    // integers at the others, well above twice the margin of the estimates, (s' + 1) 2^-48. The
    // counts at the ties then follow from the tie alone, where the fix-up would take nearly every
    // key of equal sizes or multiples.
    static bool ties_often(std::uint64_t placed_size, std::uint64_t rival_size);
    // Needs accepts(dataset_sizes). Allocates O(bucket) memory (std::bad_alloc when that fails) and
    // keeps no view of dataset_sizes.
    explicit rank_selection(std::span<const std::uint64_t> dataset_sizes);
    // Continues the stream after the draws counted in drawn_so_far, as calendar_selection's
    // constructor of the same form does; empty drawn_so_far means no draws yet. keys_per_bucket
    // (at least 1) only changes the speed and the memory.
    rank_selection(std::span<const std::uint64_t> dataset_sizes,
                   std::span<const std::uint64_t> drawn_so_far);
    rank_selection(std::span<const std::uint64_t> dataset_sizes,
                   std::span<const std::uint64_t> drawn_so_far, std::uint64_t keys_per_bucket);

    // The next record, the same as plain_scan_selection::draw would give.
    BlendedIndexEntry draw() {
        if (next_ == ready_end_) [[unlikely]]
            fill_next_bucket();
        return *next_++;
    }
    // The next count records, the same as count calls of draw would give.
    void draw_many(BlendedIndexEntry* out, std::size_t count);

    // The draws of every dataset so far; costs O(bucket) in the middle of a bucket.
    std::span<const std::uint64_t> number_sampled() const;

  private:
    friend struct selection_probe;  // tests run the baseline kernel where AVX2 is present

    // Places the records of the next bucket that has any, and points next_ at them.
    void fill_next_bucket();

    std::size_t dataset_count_;
    std::uint64_t sizes_[most_datasets];
    // The keys of each dataset in the buckets filled so far.
    std::uint64_t walked_[most_datasets];
    // For each placed dataset and rival, ties_often of their sizes.
    bool ties_often_[most_datasets][most_datasets];
    std::uint64_t bucket_count_;
    std::uint64_t buckets_filled_ = 0;
    std::uint64_t keys_fixed_up_ = 0;  // counted one by one for a product near an integer
    rank_kernel kernel_;
    mutable std::vector<std::uint64_t> drawn_;  // what number_sampled() returns
    std::vector<BlendedIndexEntry> records_;    // of the bucket, in order
    const BlendedIndexEntry* next_ = nullptr;
    const BlendedIndexEntry* ready_end_ = nullptr;
};

// The selection of one run, with its strategy chosen once by the number of datasets and by the
// largest size: the ranks up to rank_selection::most_datasets datasets, the calendar beyond, and
// where the sizes are too large for either, the scan below calendar_threshold datasets and the
// tree from there on.
class proportional_selection final {
  public:
    // Below this many datasets a scan costs less per draw than the tree does.
    static constexpr std::size_t calendar_threshold = 6;

    explicit proportional_selection(std::span<const std::uint64_t> dataset_sizes);
    // Continues the stream after the draws counted in drawn_so_far, with the same strategy.
    proportional_selection(std::span<const std::uint64_t> dataset_sizes,
                           std::span<const std::uint64_t> drawn_so_far);

    // Calls f with the chosen strategy itself, so that a loop inside f draws without dispatch.
    template <typename F>
    decltype(auto) visit(F&& f) {
        return std::visit(static_cast<F&&>(f), strategy_);
    }

    BlendedIndexEntry draw() {
        return visit([](auto& strategy) { return strategy.draw(); });
    }
    std::span<const std::uint64_t> number_sampled() const {
        return std::visit([](const auto& strategy) { return strategy.number_sampled(); },
                          strategy_);
    }

  private:
    std::variant<plain_scan_selection, tournament_selection, calendar_selection, rank_selection>
        strategy_;
};

}  // namespace blendindex
