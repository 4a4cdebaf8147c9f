// StringIndex: the ordered string-to-id index. An FST map from each distinct
// key to its rank in ascending byte order (ids 0..n-1 in key order) over
// shared bytes, with its own allocation-free walks over the FST engine's node
// decoder for the exact lookup, the key walks and dictionary matching.
//
// The blob is "BIX4" followed by the FST bytes exactly as the builder wrote
// them (version 3, with its CRC-32C); nothing else covers the magic. A built
// index holds the FST bytes alone and prepends the magic when written.
//
// Entry points, for the Python class, the overlay, the planner and the
// command line:
//   build                   keys in memory (any order, repeats dropped)
//   from_sorted, build_sorted_to_file, build_to_file
//                           streamed builds from a key source: ascending keys
//                           into memory or a file, or keys in any order
//                           sorted through spilled runs into a file
//   insert_sorted, finish   an ascending key stream into a MapBuilder whose
//                           sink already holds the magic (file builds)
//   from_bytes, from_shared          trusted opens (verify: CRC and ranks)
//   from_untrusted_bytes, from_shared_untrusted   the full graph validation
//   load, load_mmap, ... , save      the same opens over files
//   id, rank_walk           key -> id and id -> key
//   stream                  the FST's (key, id) stream in key order, bounded
//                           by an fst::Range; prefix_iter, fuzzy_iter and
//                           subsequence_iter filter it by an automaton
//   KeyWalk, for_each_key   the checked, paced walk of the keys in id order
//   batch_after             a cursor's next batch of keys after a key
//   write_to, serialized_len, fst_bytes   the blob
//
// Every operation reports failure as IndexError; errors of the FST engine
// become IndexError::Fst (displayed by kind only: "fst error: FST error"),
// except a failure of the file the builder writes into, which is that
// file's IndexError::Io, and the Levenshtein limit IndexError::Automaton.
// The index is immutable and read by any number of threads without locks;
// the only later change is the one-time derivation of the first-character
// table by the first dictionary-matching call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "blob.hpp"
#include "blob_frame.hpp"
#include "error.hpp"
#include "extsort/extsort.hpp"
#include "fst/automaton.hpp"
#include "fst/builder.hpp"
#include "fst/fst.hpp"
#include "fst/levels.hpp"
#include "fst/levenshtein.hpp"
#include "fst/stream.hpp"
#include "fst_walk.hpp"
#include "pages.hpp"
#include "pause.hpp"
#include "subsequence.hpp"
#include "streamed_keys.hpp"
#include "threads.hpp"
#include "utf8.hpp"

namespace quorvale {


namespace string_index {

inline constexpr unsigned char MAGIC[4] = {'B', 'I', 'X', '4'};
// "BIX4" and the FST's own bytes: no header, no checksum of the frame's (the
// FST carries its own CRC-32C).
inline constexpr blob::Frame FRAME{
    .magic = "BIX4", .header_len = 4, .header_sum = false, .payload = blob::PayloadCheck::None};

// The key bytes of one run of build_to_file: a run is full when the next
// key would bring it above this, or when it holds RUN_BUDGET / 8 keys.
inline constexpr std::size_t RUN_BUDGET = std::size_t{1} << 28;
inline constexpr const char* MSG_OVER_BUDGET = "string-index: a key longer than the run budget";
// What a walk in id order finds behind a trusted open of crafted bytes: a
// value that is not its key's rank, or a path that spells no key.
inline constexpr const char* MSG_NOT_RANKS = "string-index: FST values are not the sorted ranks";
inline constexpr const char* MSG_NO_KEY = "fst node leads to no key";
// A footer's key count that the keys do not bear out.
inline constexpr const char* MSG_KEY_COUNT = "fst holds a different number of keys than its header says";

// An error of the FST engine as the index reports it. The failure of the
// file the builder writes into is that file's own error (Io, with the
// system's text, as every other writer reports it), not the engine's.
inline IndexError fst_error(const fst::Error& e) {
  if (e.kind() == fst::Error::Kind::Io && e.cause()) {
    try {
      std::rethrow_exception(e.cause());
    } catch (const IndexError& io) {
      return io;
    } catch (...) {
    }
  }
  return IndexError::fst(e.what(), e.detail());
}

// The key whose value is `rank`, walking the FST engine's decoded nodes with
// one binary search per node and no backtracking; nothing for a rank at or
// past the key count, or when the key's bytes are not UTF-8. Malformed nodes
// (a crafted blob behind a trusted open) throw IndexError::Fst. `pause` is
// taken every Pacer::EVERY nodes: a key millions of bytes deep is a walk as
// long as a scan.
std::optional<std::string> rank_walk(const fst::Fst& fst, std::uint64_t rank, const Pause& pause);

// The Levenshtein automaton of (query, max_distance), edits counted in
// characters, with the 10,000-state limit: IndexError::Automaton
// "Levenshtein automaton exceeds size limit of 10000 states" past it.
fst::Levenshtein levenshtein(std::string_view query, std::uint32_t max_distance);

// One item of a stream: the key decoded leniently (each ill-formed sequence
// as U+FFFD; a valid index holds only UTF-8 keys) and its id.
struct Entry {
  std::string key;
  std::uint64_t id;
  bool operator==(const Entry&) const = default;
};

// A pull stream of (key, id) in ascending key order, hence ascending ids,
// over the FST filtered by an automaton. It keeps the index's bytes alive.
template <fst::Automaton A = fst::AlwaysMatch>
class EntryStream {
 public:
  EntryStream(fst::Fst fst, fst::Range range, A automaton)
      : s_(std::move(fst), std::move(range), std::move(automaton)) {}

  // The next item with the key's stored bytes (valid until the next call).
  std::optional<fst::StreamItem> next_raw() {
    std::uint64_t budget = UINT64_MAX;
    return next_raw(budget);
  }
  // The same within a budget of steps (see fst::Stream::next).
  std::optional<fst::StreamItem> next_raw(std::uint64_t& budget) {
    try {
      return s_.next(budget);
    } catch (const fst::Error& e) {
      throw fst_error(e);
    }
  }
  std::optional<Entry> next() {
    auto item = next_raw();
    if (!item) return std::nullopt;
    return Entry{utf8::lossy(item->key), item->value};
  }

 private:
  fst::Stream<A> s_;
};

// Items taken from a stream with their stored bytes: the keys back to back
// in one buffer and, per item, where its key ends and its id. Kept raw so
// that a cursor can resume after exactly the bytes it stopped at; the
// binding decodes each key leniently (as `Entry` does).
class Batch {
 public:
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  std::string_view key(std::size_t i) const noexcept {
    const std::size_t start = i == 0 ? 0 : items_[i - 1].end;
    return std::string_view(bytes_).substr(start, items_[i].end - start);
  }
  std::uint64_t id(std::size_t i) const noexcept { return items_[i].id; }
  // The bytes of the keys held.
  std::size_t bytes() const noexcept { return bytes_.size(); }
  void push(std::span<const unsigned char> key, std::uint64_t id) {
    bytes_.append(reinterpret_cast<const char*>(key.data()), key.size());
    items_.push_back({bytes_.size(), id});
  }
  void clear() noexcept {
    bytes_.clear();
    items_.clear();
  }

 private:
  struct Item {
    std::size_t end;
    std::uint64_t id;
  };
  std::string bytes_;
  std::vector<Item> items_;
};

// Takes at most `limit` items (all when none) from a stream into `out`;
// with a limit of 0 the stream is not pulled at all. The walk pauses every
// Pacer::EVERY steps (a long key copied counts a step per 64 bytes), also
// where it walks on without finding an item.
template <fst::Automaton A>
void collect(EntryStream<A>& stream, std::optional<std::uint64_t> limit, Batch& out, const Pause& pause) {
  std::uint64_t budget = Pacer::EVERY;
  for (std::uint64_t taken = 0; !limit || taken < *limit;) {
    auto item = stream.next_raw(budget);
    if (!item) {
      if (budget != 0) break;
      take_pause(pause);
      budget = Pacer::EVERY;
      continue;
    }
    out.push(item->key, item->value);
    ++taken;
    budget -= std::min<std::uint64_t>(budget, item->key.size() / 64);
  }
}

class KeyWalk;

// What a walk along a query does between two of its bytes: nothing (a short
// query's walk), or take a pause every Pacer::EVERY bytes (one of any
// length: a key can be 10^8 bytes long).
struct Unpaced {
  void operator()(std::size_t) const noexcept {}
};
struct Paced {
  const Pause& pause;
  void operator()(std::size_t i) const {
    if (i % Pacer::EVERY == Pacer::EVERY - 1) take_pause(pause);
  }
};

// A key found inside a text: [start, end) in characters, and its id.
struct Occurrence {
  std::uint64_t start, end, id;
  bool operator==(const Occurrence&) const = default;
};

}  // namespace string_index

class StringIndex : public blob::Stored<StringIndex> {
 public:
  StringIndex(StringIndex&&) noexcept = default;
  StringIndex& operator=(StringIndex&&) noexcept = default;

  // ---- building ----

  // Sorts the keys by their bytes (a proper prefix first), drops repeats and
  // builds the FST in memory, the i-th distinct key with value i: the FST
  // takes each key on the calling thread as soon as the shared string sort
  // has put it in place, while the context's workers sort the keys after
  // it. Its probe is asked as the work goes on, charged by the keys' bytes.
  static StringIndex build(std::vector<std::string_view> keys, const BuildContext& context);
  template <class Keys>
  static StringIndex build(const Keys& keys, const BuildContext& context) {
    std::vector<std::string_view> views;
    views.reserve(std::size(keys));
    for (const auto& k : keys) views.emplace_back(k);
    return build(std::move(views), context);
  }

  // Feeds an ascending key stream into `builder`, dropping a key equal to the
  // one before it (a merge yields a key once per run holding it) and giving
  // every other key the count so far; returns the number inserted. A key
  // below its predecessor or a failing sink is IndexError::Fst at once; a
  // merge's read error passes through. The caller writes the magic before
  // the builder starts and finishes it afterwards (`finish`).
  // `stop`, a build's failure probe, is asked as the work goes on, charged
  // by the keys' bytes.
  template <fst::ByteSink Sink>
  static std::uint64_t insert_sorted(fst::MapBuilder<Sink>& builder, extsort::MergedStream& keys,
                                     const StopProbe& stop);
  // The same over one sorted run. A key that is not UTF-8 breaks the run's
  // invariant (it was filled from strings): a panic "appended from a str",
  // unless the view says its keys were checked.
  template <fst::ByteSink Sink>
  static std::uint64_t insert_sorted(fst::MapBuilder<Sink>& builder, const extsort::KeyView& keys,
                                     const StopProbe& stop);
  // Writes the last nodes, the footer and the checksum; IndexError::Fst on
  // failure. `stop` is asked as the last key's nodes are written, charged
  // as insert_sorted charges a key.
  template <fst::ByteSink Sink>
  static void finish(fst::MapBuilder<Sink>& builder, const StopProbe& stop);

  // Streamed builds. Each gives the index `build` gives for the same keys
  // (the file forms write exactly its blob), pulls its keys on the calling
  // thread and starts no thread. A source that failed ends its stream and
  // says so through `failed` (asked once the stream has ended): the build is
  // then abandoned with IndexError::Format "string-index: the input iterable
  // raised before it ended", which the caller replaces by the source's own
  // failure. A source may also end its stream by throwing, and the build
  // unwinds with that exception. Either way no temporary file and no spill
  // directory is left behind and the target is untouched.
  //
  // Keys in ascending byte order (a repeat of the key before is dropped; a
  // key below it is IndexError::Fst "FST error"), built in memory. Holds the
  // growing FST and one previous key, never the corpus. `failed` is also
  // asked as the keys go in, charged by their bytes as well as their count,
  // where a yes abandons the build (IndexError Io Interrupted); the file
  // form asks it again before its file replaces the target.
  static StringIndex from_sorted(KeySource& keys, const StopProbe& failed);
  // The same straight into a blob file staged in `out` (its caller commits
  // it), whose file is made before the first key is pulled. A write
  // failure, whether met while the builder writes nodes or in the output's
  // own steps (the file, the last flush), is the file's IndexError::Io.
  // Returns the number of keys written.
  static std::uint64_t build_sorted_to_file(KeySource& keys, output::Output& out, const StopProbe& failed);
  // The same into `path`, committed.
  static std::uint64_t build_sorted_to_file(KeySource& keys, const std::string& path, const StopProbe& failed);
  // Keys in any order: gathered into one run of at most `budget` key bytes
  // and budget / 8 keys (at least 8 bytes), spilled as sorted runs in the
  // output's scratch directory when they do not fit, then merged into the
  // blob staged in `out` (its caller commits it); the output is
  // started only once the source has ended, and a corpus that fits in one
  // run is never spilled. A key longer than the budget, wherever it comes,
  // is IndexError::Format "string-index: a key longer than the run budget".
  // The context's probe is the source's `failed`, also asked while the sorted
  // keys go into the blob, where a yes abandons the build (IndexError Io
  // Interrupted). The steps that read no key (the spills and the writing of
  // the blob) go through its offline runner.
  // Returns the number of distinct keys.
  static std::uint64_t build_to_file(KeySource& keys, output::Output& out, std::size_t budget,
                                     const BuildContext& context);
  // The same into `path`, committed.
  static std::uint64_t build_to_file(KeySource& keys, const std::string& path, std::size_t budget,
                                     const BuildContext& context);

  // ---- opening ----

  // Opens a "BIX4" blob in this order: the magic ("bad magic or truncated
  // header"), the FST opener (IndexError::Fst), when verifying the CRC-32C
  // (a version without one fails) and the two ends of the rank sequence
  // ("string-index: FST values are not the sorted ranks", and MSG_KEY_COUNT
  // for a key past the count the footer states), then the root
  // address ("fst node address is outside the blob"). Unverified it reads
  // the footer only: constant time. The index keeps one reference to the
  // bytes; a failed open keeps none. from_bytes (a copy, verified), load,
  // load_mmap and load_mmap_verified come from Stored. `pause` is called
  // between chunks of the checksums.
  static StringIndex from_shared(blob::SharedBytes blob, bool verify, const Pause& pause);
  // Copies the bytes and opens them with the full validation below.
  static StringIndex from_untrusted_bytes(std::span<const unsigned char> blob, const Pause& pause);
  // The open for bytes of unknown origin: the unverified open, then
  // `validate`, then the checksum (required). Afterwards every walk stays
  // inside the bytes, every key is UTF-8, every value is its rank and every
  // node leads to a key. Any failure of the node decoder on the way is
  // "fst node decoder panicked on this blob". The validation pauses as
  // `validate` does; what the pause throws ends the open as it is.
  static StringIndex from_shared_untrusted(blob::SharedBytes blob, const Pause& pause);

  // The graph check of the untrusted open over an opened FST, in time
  // proportional to its reachable nodes and transitions: IndexError::Format
  // with the first failing node's message. Each of its passes pauses every
  // Pacer::EVERY addresses.
  static void validate(const fst::Fst& fst, const Pause& pause);

  // The untrusted opens over a file: read whole into memory, or mapped
  // read-only. A mapped file must not change while an index over it lives.
  // Io errors for the file, then the open's own.
  static StringIndex load_untrusted(const std::string& path, const Pause& pause);
  static StringIndex load_mmap_untrusted(const std::string& path, const Pause& pause);

  // ---- reading ----

  std::uint64_t len() const noexcept { return fst_.len(); }
  bool is_empty() const noexcept { return fst_.len() == 0; }
  // len() when the graph check of the untrusted open (`validate`, in time
  // and memory of the FST's bytes, not of its keys) finds that many keys;
  // nothing when it finds other bytes or another count. What `pause`
  // throws ends it as it is.
  std::optional<std::uint64_t> checked_len(const Pause& pause) const;
  const fst::Fst& fst() const noexcept { return fst_; }
  std::uint64_t root() const noexcept { return root_; }
  std::uint64_t index_threshold() const noexcept { return threshold_; }

  // The id of a key, or nothing. Allocation-free; malformed nodes (only
  // behind a trusted open of crafted bytes) read as absence.
  std::optional<std::uint64_t> id(std::span<const unsigned char> key) const noexcept {
    std::uint64_t addr = root_, acc = 0;
    if (!follow(key, addr, acc)) return std::nullopt;
    return final_id(addr, acc);
  }
  std::optional<std::uint64_t> id(std::string_view key) const noexcept { return id(bytes_of(key)); }
  // The same walk for a key of any length: `pause` is taken every
  // Pacer::EVERY of its bytes (the queries below that take one do the same).
  std::optional<std::uint64_t> id(std::string_view key, const Pause& pause) const;
  // One key, walked node by node: `pause` is taken every Pacer::EVERY nodes,
  // since a key can be 10^8 bytes long (and crafted bytes behind a trusted
  // open can hold a path that long leading to no key).
  std::optional<std::string> key(std::uint64_t id, const Pause& pause) const {
    return string_index::rank_walk(fst_, id, pause);
  }
  // The ids of `count` keys (key_at(i) gives key i as a string_view) into
  // out[0..count), `missing` for an absent key: each as `id` finds it, the
  // walks of several keys interleaved so that their node reads overlap.
  template <class KeyAt>
  void ids_into(std::size_t count, KeyAt&& key_at, std::uint64_t* out, std::uint64_t missing) const noexcept;

  // ---- ordered queries ----

  // The id of the first key at or above `query` in byte order, n when every
  // key is smaller. One descent along the query's path; no string is made.
  std::uint64_t rank_of_first_ge(std::span<const unsigned char> query) const noexcept {
    return rank_walk(query, string_index::Unpaced{});
  }
  std::uint64_t rank_of_first_ge(std::string_view query) const noexcept { return rank_of_first_ge(bytes_of(query)); }
  std::uint64_t rank_of_first_ge(std::string_view query, const Pause& pause) const {
    return rank_walk(bytes_of(query), string_index::Paced{pause});
  }
  // The half-open id range of the keys starting with `prefix`.
  std::pair<std::uint64_t, std::uint64_t> prefix_id_range(std::span<const unsigned char> prefix) const noexcept {
    return prefix_range(prefix, string_index::Unpaced{});
  }
  std::pair<std::uint64_t, std::uint64_t> prefix_id_range(std::string_view prefix) const noexcept {
    return prefix_id_range(bytes_of(prefix));
  }
  std::pair<std::uint64_t, std::uint64_t> prefix_id_range(std::string_view prefix, const Pause& pause) const {
    return prefix_range(bytes_of(prefix), string_index::Paced{pause});
  }

  // The (key, id) stream within `range`, filtered by `automaton`.
  template <fst::Automaton A = fst::AlwaysMatch>
  string_index::EntryStream<A> stream(fst::Range range = {}, A automaton = A{}) const {
    return string_index::EntryStream<A>(fst_, std::move(range), std::move(automaton));
  }
  // The keys starting with `prefix` (the empty key only for an empty prefix).
  string_index::EntryStream<fst::StartsWith> prefix_iter(std::string_view prefix) const;
  // The same over the caller's bytes, not copied (a long prefix's copies
  // are walks of their own): they must outlive the stream.
  string_index::EntryStream<fst::StartsWith> prefix_iter_borrowed(std::string_view prefix) const;
  // The keys the automaton accepts (see string_index::levenshtein).
  string_index::EntryStream<fst::Levenshtein> fuzzy_iter(const fst::Levenshtein& automaton) const {
    return stream(fst::Range{}, automaton);
  }
  // The keys holding the query's characters in order. Walks every key.
  string_index::EntryStream<CharSubsequence> subsequence_iter(std::string_view query) const {
    return stream(fst::Range{}, CharSubsequence(query));
  }

  // visit(key bytes, id) for every key in id order (key order), by
  // string_index::KeyWalk: its checks end a walk over crafted bytes with an
  // error, after at most len() keys, and `pause` is called every
  // Pacer::EVERY steps (the bytes of a key given count a step per 64).
  template <class Visit>
  void for_each_key(Visit&& visit, const Pause& pause) const;

  // Up to `n` items in key order after the stored key `after` (from the
  // first key when there is none) appended to `out`: one batch of a cursor
  // that resumes where the last batch stopped, walked by KeyWalk. The batch
  // also ends once the keys it appended reach `max_bytes` (so it holds at
  // least one key, whole, however long). What the walk's checks find ends
  // it with their error, `out` as it may be.
  void batch_after(const std::optional<std::string>& after, std::size_t n, string_index::Batch& out,
                   const Pause& pause, std::size_t max_bytes = SIZE_MAX) const;

  // ---- dictionary matching ----

  // report(length, id) for every key that is a prefix of `query`, shortest
  // first. The first call on an index derives its first-character table.
  template <class Report>
  void for_each_common_prefix(std::string_view query, Report&& report) const {
    common_prefix_walk(query, report, fst_walk::NoVisit{});
  }
  // The same for a query of any length, pausing as `id` does.
  template <class Report>
  void for_each_common_prefix(std::string_view query, Report&& report, const Pause& pause) const {
    const auto between = string_index::Paced{pause};
    common_prefix_walk(query, report, [&](std::size_t pos, std::uint64_t, std::uint64_t) { between(pos); });
  }
  // Those keys as (key, id).
  std::vector<std::pair<std::string, std::uint64_t>> common_prefix(std::string_view query) const;
  // The longest of them.
  std::optional<std::pair<std::string, std::uint64_t>> longest_prefix(std::string_view query) const;
  // Every key found in `text` at every character, in character offsets,
  // ordered by start then length; the empty key is never reported.
  std::vector<string_index::Occurrence> occurrences(std::string_view text, const Pause& pause) const;
  // The first-character table, derived on first use; nullptr when absent.
  const FirstChars* first_chars() const;

  // ---- the blob ----

  // The FST bytes (without the magic).
  std::span<const unsigned char> fst_bytes() const noexcept { return fst_.bytes(); }
  std::uint64_t serialized_len() const noexcept { return 4 + fst_.bytes().size(); }
  // "BIX4" then the FST bytes.
  template <class W>
  void write_to(W& out) const {
    out.write_all(std::span<const unsigned char>(string_index::MAGIC, 4));
    out.write_all(fst_.bytes());
  }
  // to_bytes and save (atomically) come from Stored.

 private:
  StringIndex(fst::Fst fst, std::uint64_t root);
  static std::span<const unsigned char> bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }
  // The walks along a query, between(i) called before its byte i is
  // followed (string_index::Unpaced or Paced).
  // The lookup's walk: `bytes` followed from node `addr` reached with
  // output `acc` (both moved on), false once it leaves the FST; and the id
  // of the key that ends at `addr`.
  bool follow(std::span<const unsigned char> bytes, std::uint64_t& addr, std::uint64_t& acc) const noexcept;
  std::optional<std::uint64_t> final_id(std::uint64_t addr, std::uint64_t acc) const noexcept;
  template <class Between>
  std::uint64_t rank_walk(std::span<const unsigned char> query, const Between& between) const;
  template <class Between>
  std::pair<std::uint64_t, std::uint64_t> prefix_range(std::span<const unsigned char> prefix,
                                                       const Between& between) const;
  template <class Report, class Visit>
  void common_prefix_walk(std::string_view query, Report& report, Visit&& visit) const;
  // Opens the bytes a builder wrote in memory.
  static StringIndex open_built(blob::SharedBytes fst_bytes);
  // The two ends of the rank sequence: the first key's value is 0, rank
  // n - 1 has a key, and the last key (down the highest transitions) has
  // value n - 1, or there is no key at all when n is 0: a count below the
  // keys held would hand on ids at or past len() (MSG_KEY_COUNT), and a
  // path down to no key (MSG_NO_KEY) leaves the count unchecked. The walks
  // down take `pause` as they go.
  static void verify_ranks(const fst::Fst& fst, const Pause& pause);

  friend class string_index::KeyWalk;

  fst::Fst fst_;
  std::uint64_t root_ = 0;
  std::uint64_t threshold_ = 0;
  fst::NodeReader reader_;
  std::unique_ptr<fst_walk::FirstCharsCell> first_chars_;
};

namespace string_index {

// The walk of an index's keys in id order: depth first, transitions in
// input order, keeping only the levels it comes back to (fst/levels.hpp).
// Crafted bytes behind a trusted open must end it with an error instead of
// a walk through paths that spell no key (a few hundred bytes can hold
// 2^40 of them) or a loop, so it checks what it relies on:
//   - every target lies below its node, so a path is shorter than the bytes;
//   - the output reaching a transition's end is the rank of the next key,
//     and a final node's value is that rank, below len() (else MSG_NOT_RANKS);
//   - a node reached that is neither final nor has a transition is
//     MSG_NO_KEY.
// So every transition taken leads down, without coming back up, to a key or
// to one of these errors: between two keys, and after the last one, the
// walk takes at most one transition per byte of the FST plus the levels it
// comes back to, whatever paths the bytes hold. After len() keys it goes on
// only to make sure that nothing is left: over intact bytes, it is over.
// A node that does not decode is IndexError::Fst.
//
// Every transition taken and every level come back to is a step of the
// caller's pacer, so a walk that gives no key for long still pauses.
class KeyWalk {
 public:
  // From the first key.
  explicit KeyWalk(const StringIndex& index);
  // The keys above the string `after`, a stored key or not; the rank of
  // the first is taken from the transition that leads to it.
  KeyWalk(const StringIndex& index, std::string_view after, Pacer& pacer);

  // The next key's stored bytes (valid until the next call) and its id;
  // false once the walk is over.
  bool next(std::string_view& key, std::uint64_t& id, Pacer& pacer);

 private:
  // The key of a final node reached with value `value`, if it is the rank.
  bool give(std::uint64_t value, std::string_view& key, std::uint64_t& id, Pacer& pacer);

  const fst::NodeReader* reader_;
  std::uint64_t n_;
  std::uint64_t rank_ = 0;
  bool learn_rank_ = false;  // resumed: the next transition says the rank
  bool root_pending_ = false;
  std::string key_;
  fst::Levels<> levels_;
  fst::Levels<>::At at_;
};

}  // namespace string_index

template <class Visit>
void StringIndex::for_each_key(Visit&& visit, const Pause& pause) const {
  Pacer pacer(pause);
  string_index::KeyWalk walk(*this);
  std::string_view key;
  std::uint64_t id;
  while (walk.next(key, id, pacer)) visit(key, id);
}

// ---------------------------------------------------------------------------

inline bool StringIndex::follow(std::span<const unsigned char> bytes, std::uint64_t& addr,
                                std::uint64_t& acc) const noexcept {
  fst::Node node;
  for (const unsigned char b : bytes) {
    if (addr == 0 || !reader_.read(addr, node)) return false;
    const unsigned i = node.find(b);
    if (i >= node.len()) return false;
    std::uint64_t out, target;
    if (!node.follow(i, out, target) || __builtin_add_overflow(acc, out, &acc)) return false;
    addr = target;
  }
  return true;
}

inline std::optional<std::uint64_t> StringIndex::final_id(std::uint64_t addr, std::uint64_t acc) const noexcept {
  if (addr == 0) return acc;
  fst::Node node;
  if (!reader_.read(addr, node) || !node.is_final()) return std::nullopt;
  std::uint64_t id;
  if (__builtin_add_overflow(acc, node.final_output(), &id)) return std::nullopt;
  return id;
}

inline std::optional<std::uint64_t> StringIndex::id(std::string_view key, const Pause& pause) const {
  const std::span<const unsigned char> k = bytes_of(key);
  std::uint64_t addr = root_, acc = 0;
  for (std::size_t at = 0; at < k.size(); at += Pacer::EVERY) {
    if (at > 0) take_pause(pause);
    if (!follow(k.subspan(at, std::min<std::size_t>(Pacer::EVERY, k.size() - at)), addr, acc)) return std::nullopt;
  }
  return final_id(addr, acc);
}

template <class Between>
std::uint64_t StringIndex::rank_walk(std::span<const unsigned char> query, const Between& between) const {
  // Values are ranks, so the output accumulated on reaching a node is the
  // rank of the first key below it. `after` is the rank of the first key
  // after the current subtree: the next sibling's, or n at the top.
  std::uint64_t addr = root_, acc = 0, after = len();
  fst::Node node;
  for (std::size_t at = 0; at < query.size(); ++at) {
    between(at);
    const unsigned char b = query[at];
    if (!reader_.read(addr, node)) return after;
    const unsigned j = node.lower_bound_input(b);
    std::uint64_t out, target;
    if (j >= node.len() || !node.follow(j, out, target)) return after;
    if (node.input(j) != b) return acc + out;
    std::uint64_t next_out, next_target;
    if (j + 1 < node.len() && node.follow(j + 1, next_out, next_target)) after = acc + next_out;
    acc += out;
    addr = target;
  }
  return acc;
}

template <class Between>
std::pair<std::uint64_t, std::uint64_t> StringIndex::prefix_range(std::span<const unsigned char> prefix,
                                                                  const Between& between) const {
  const std::uint64_t start = rank_walk(prefix, between);
  std::size_t keep = prefix.size();
  while (keep > 0 && prefix[keep - 1] == 0xFF) --keep;
  std::uint64_t end = len();
  if (keep > 0) {
    // The shortest string above every string with the prefix.
    unsigned char small[64];
    std::vector<unsigned char> large;
    unsigned char* next = small;
    if (keep > sizeof small) {
      large.resize(keep);
      next = large.data();
    }
    std::memcpy(next, prefix.data(), keep);
    next[keep - 1] = static_cast<unsigned char>(next[keep - 1] + 1);
    end = rank_walk(std::span<const unsigned char>(next, keep), between);
  }
  return {start, std::max(start, end)};
}

template <class KeyAt>
void StringIndex::ids_into(std::size_t count, KeyAt&& key_at, std::uint64_t* out, std::uint64_t missing) const noexcept {
  // A walk is one chain of dependent reads, each likely a cache miss in a
  // large FST: keep several in flight, one step each in turn, and prefetch
  // the node each step moves to.
  constexpr std::size_t LANES = 16;
  struct Walk {
    const unsigned char* at;
    const unsigned char* end;
    std::uint64_t addr, acc;
    std::size_t slot;
  };
  Walk lanes[LANES];
  std::size_t next = 0, live = 0;
  const unsigned char* const base = fst_.bytes().data();
  auto begin = [&](Walk& w) {
    // The keys' own bytes are scattered too (a batch of Python str objects):
    // fetch one a few walks ahead.
    if (next + LANES < count) __builtin_prefetch(key_at(next + LANES).data());
    const std::string_view k = key_at(next);
    const auto* p = reinterpret_cast<const unsigned char*>(k.data());
    w = Walk{p, p + k.size(), root_, 0, next};
    ++next;
  };
  while (live < LANES && next < count) begin(lanes[live++]);
  fst::Node node;
  while (live > 0) {
    for (std::size_t j = 0; j < live;) {
      Walk& w = lanes[j];
      std::uint64_t result = missing;
      bool done = true;
      if (w.at == w.end) {
        std::uint64_t id;
        if (w.addr == 0) result = w.acc;
        else if (reader_.read(w.addr, node) && node.is_final() &&
                 !__builtin_add_overflow(w.acc, node.final_output(), &id))
          result = id;
      } else if (w.addr != 0 && reader_.read(w.addr, node)) {
        const unsigned i = node.find(*w.at);
        std::uint64_t o, target;
        if (i < node.len() && node.follow(i, o, target) && !__builtin_add_overflow(w.acc, o, &w.acc)) {
          w.addr = target;
          ++w.at;
          __builtin_prefetch(base + target);
          done = false;
        }
      }
      if (!done) {
        ++j;
        continue;
      }
      out[w.slot] = result;
      if (next < count) {
        begin(w);
        ++j;
      } else {
        w = lanes[--live];  // the last lane takes this one's place, and its turn
      }
    }
  }
}

template <class Report, class Visit>
void StringIndex::common_prefix_walk(std::string_view query, Report& report, Visit&& visit) const {
  const FirstChars* table = first_chars();
  const std::span<const unsigned char> q = bytes_of(query);
  const auto start = fst_walk::start_of(table, root_, q);
  // A start taken from the table skips the root, whose key (the empty one)
  // is reported from the table instead.
  if ((!start || start->pos > 0) && table->root_final()) report(std::size_t{0}, table->root_final_output());
  if (start) fst_walk::walk(reader_, q, *start, 0, report, visit);
}

template <fst::ByteSink Sink>
std::uint64_t StringIndex::insert_sorted(fst::MapBuilder<Sink>& builder, extsort::MergedStream& keys,
                                         const StopProbe& stop) {
  std::string prev;
  std::uint64_t count = 0;
  Pacer meter(stop);
  for (;;) {
    auto key = keys.next();
    if (!key) break;
    meter.step(key->size() + 1);
    if (count > 0 && *key == prev) continue;
    try {
      builder.insert(*key, count, meter);
    } catch (const fst::Error& e) {
      throw string_index::fst_error(e);
    }
    prev.assign(*key);
    ++count;
  }
  return count;
}

template <fst::ByteSink Sink>
std::uint64_t StringIndex::insert_sorted(fst::MapBuilder<Sink>& builder, const extsort::KeyView& keys,
                                         const StopProbe& stop) {
  std::uint64_t count = 0;
  std::string_view prev;
  // Sorted keys lie scattered over the run's bytes: fetch each a little
  // ahead, or the comparison with the key before waits on every one.
  constexpr std::size_t AHEAD = 16;
  Pacer meter(stop);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    meter.step(keys[i].size() + 1);
    if (i + AHEAD < keys.size()) __builtin_prefetch(keys[i + AHEAD].data());
    const std::string_view key = keys[i];
    if (count > 0 && key == prev) continue;
    if (!keys.utf8_checked() && !utf8::valid(key)) panic("appended from a str");
    try {
      builder.insert(key, count, meter);
    } catch (const fst::Error& e) {
      throw string_index::fst_error(e);
    }
    prev = key;
    ++count;
  }
  return count;
}

template <fst::ByteSink Sink>
void StringIndex::finish(fst::MapBuilder<Sink>& builder, const StopProbe& stop) {
  Pacer meter(stop);
  try {
    builder.finish(meter);
  } catch (const fst::Error& e) {
    throw string_index::fst_error(e);
  }
}

}  // namespace quorvale
