// The Python classes StringIndex, over the core string index, and
// StringIndexIterator, its lazy (key, id) cursor.
#include "py_string_index.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "index_methods.hpp"
#include "iter_lock.hpp"
#include "key_source.hpp"
#include "keys.hpp"
#include "matches.hpp"

namespace quorvale::python {

namespace {

using Core = StringIndex;
using string_index::Batch;

using Pair = std::pair<std::string, std::uint64_t>;

// The pairs of a stream, at most `limit` of them. The stream is made even
// for a limit of 0 (fuzzy's automaton may refuse it), though then no item is
// taken.
template <class Stream>
Batch collected(Stream&& stream, std::optional<std::uint64_t> limit, const Pause& pause) {
  Batch out;
  // collect fills out from the stream, stops after limit items when a limit is given, and takes
  // pause between its steps.
  string_index::collect(stream, limit, out, pause);
  return out;
}

// The first item of a stream, for the neighbours: attached for its first
// Pacer::EVERY steps, as most are over by then; a walk still going (a deep
// key, or none behind crafted bytes) goes on detached from where it is,
// pausing every Pacer::EVERY steps.
template <class Stream>
std::optional<fst::StreamItem> first_item(Stream& stream) {
  // next_raw spends budget as it steps, so an item, or budget left unspent, means the walk ended
  // inside its first EVERY steps (found, or the stream exhausted).
  std::uint64_t budget = Pacer::EVERY;
  auto item = stream.next_raw(budget);
  if (item || budget != 0) return item;
  // Only a walk that spent its whole budget with no item gets here; it continues detached, from
  // the stream's current position.
  return detached_pausing([&](const Pause& pause) {
    for (;;) {
      // Each new round of EVERY steps begins with a pause.
      take_pause(pause);
      budget = Pacer::EVERY;
      auto item = stream.next_raw(budget);
      if (item || budget != 0) return item;
    }
  });
}

// Kind adapts the string index with 64-bit ids to Methods; the overloads that take a Pause serve
// the lookups run with pauses.
struct Kind : KindBase<StringIndex, std::uint64_t> {
  static PyObject* type() { return string_index_type(); }
  static std::optional<Id> find(const Core& c, std::string_view key) { return c.id(key); }
  static std::optional<Id> find(const Core& c, std::string_view key, const Pause& pause) { return c.id(key, pause); }
  static std::optional<std::string> key(const Core& c, Id id, const Pause& pause) { return c.key(id, pause); }
  // Membership is a plain id lookup, without a pause.
  static bool contains(const Core& c, std::string_view key) { return c.id(key).has_value(); }
  template <class KeyAt>
  static void lookup(const Core& c, std::size_t count, KeyAt&& key_at, Id* out) {
    // ids_into fills the count slots of out, writing MISSING for each absent key.
    c.ids_into(count, key_at, out, MISSING);
  }
  // The rank is the number of keys sorting below query, which is the id of the first key not below
  // it, or the key count.
  static std::uint64_t rank(const Core& c, std::string_view query) { return c.rank_of_first_ge(query); }
  static std::uint64_t rank(const Core& c, std::string_view query, const Pause& pause) {
    return c.rank_of_first_ge(query, pause);
  }

  static Batch range(const Core& c, std::string_view lo, std::string_view hi, std::optional<std::uint64_t> limit,
                     const Pause& pause) {
    // For example, lo "b" and hi "a" gives limit 0: the stream is still built, but collected takes
    // no item from it.
    if (lo >= hi) limit = 0;  // byte order: char_traits<char> compares as unsigned char
    // The bounds are the call's arguments, alive until it returns: borrowed.
    return collected(c.stream(fst::Range().ge_borrowed(lo).lt_borrowed(hi)), limit, pause);
  }
  static Batch prefix(const Core& c, std::string_view start, std::optional<std::uint64_t> limit,
                      const Pause& pause) {
    return collected(c.prefix_iter_borrowed(start), limit, pause);
  }
  // The neighbours walk along the query as first_item walks: a long one
  // goes on detached, pausing.
  static std::optional<Pair> successor(const Core& c, std::string_view query) {
    // The stream starts at the first key >= query, so its first item is the successor and its
    // value is that key's id.
    auto stream = c.stream(fst::Range().ge_borrowed(query));
    auto item = first_item(stream);
    if (!item) return std::nullopt;
    // The key's bytes are copied into a std::string to build the pair.
    return Pair(std::string(reinterpret_cast<const char*>(item->key.data()), item->key.size()), item->value);
  }
  static std::optional<Pair> predecessor(const Core& c, std::string_view query) {
    // Queries of at least LONG_QUERY bytes are looked up through pausing_once_long with a pause,
    // and shorter ones directly.
    const std::optional<Id> found =
        query.size() >= LONG_QUERY ? pausing_once_long([&](const Pause& pause) { return c.id(query, pause); })
                                   : c.id(query);
    // A query that is itself a key is its own predecessor.
    if (found) return Pair(query, *found);
    // r: the number of keys below the query, from the first key above it.
    auto stream = c.stream(fst::Range().gt_borrowed(query));
    auto item = first_item(stream);
    // Ids are ranks: for keys a, c, e (ids 0, 1, 2) and query "d", the first key above is "e" with
    // id 2, so r = 2 and the answer is id 1, "c"; with no key above, r is the key count; for query
    // "0", r = 0 and the result is None.
    const std::uint64_t r = item ? item->value : c.len();
    if (r == 0) return std::nullopt;
    // None for a stored key that is not UTF-8.
    auto key = pausing_once_long([&](const Pause& pause) { return c.key(r - 1, pause); });
    if (!key) return std::nullopt;
    return Pair(std::move(*key), r - 1);
  }

  // The prefixes of a query that are keys; `walk...` names the walk's
  // pause when it takes one.
  template <class... Walk>
  static std::vector<Match> common_prefix(const Core& c, std::string_view query, const Walk&... walk) {
    std::vector<Match> out;
    // for_each_common_prefix calls back once for each key that is a prefix of query, with its
    // length and id; the matches are kept in the order they arrive.
    c.for_each_common_prefix(query, [&](std::size_t len, std::uint64_t id) { out.push_back({len, id}); }, walk...);
    return out;
  }
  template <class... Walk>
  static std::optional<Match> longest_prefix(const Core& c, std::string_view query, const Walk&... walk) {
    std::optional<Match> last;
    // Each callback overwrites last, so the match kept is the final one, which is the longest
    // because the matches come shortest first.
    c.for_each_common_prefix(query, [&](std::size_t len, std::uint64_t id) { last = Match{len, id}; }, walk...);
    return last;
  }
  static std::vector<string_index::Occurrence> occurrences(const Core& c, std::string_view text, const Pause& pause) {
    return c.occurrences(text, pause);
  }
};
// QUERY is used as a template argument (lower_bound<QUERY>), so it is a constexpr array at
// namespace scope, not a string literal.
constexpr char QUERY[] = "query";
using M = Methods<Kind>;

// The type cells for the index type and for its iterator type.
TypeCell cell;
TypeCell iterator_cell;

const Core& core(PyObject* self) { return M::core(self); }

// ---- results ----

template <std::size_t N>
using Sig = M::Args<N>;

// ---- construction ----

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static const char* const names[] = {"items"};
    static const Params p = params("StringIndex.__new__", names, 1, 1);
    PyObject* a[1];
    Ref held = read_args_tuple(p, args, kwargs, a);
    // The keys are gathered as views over the Python strings; take_views hands them to
    // Core::build, and keys.clear follows once the build has returned.
    BorrowedKeys keys = collect_strs(a[0]);
    Core index = build_watched(worth_watching(keys.views()),
                               [&](const StopProbe& stop) {
                                 return Core::build(keys.take_views(), BuildContext(stop, on_this_thread));
                               });
    keys.clear();
    return M::instance(type, std::move(index));
  });
}

QV_METHOD(from_sorted) {
  (void)self;
  return boundary([&]() -> PyObject* {
    static const Sig<1> sig("from_sorted", 1, "items");
    PyObject* a[1];
    sig.read(args, nargs, kwnames, a);
    Parked parked;
    // PySource wraps a single KeyStream over the iterable; errors from the iterable are parked in
    // parked.
    PySource source(KeyStream(a[0]), parked);
    // from_sorted reads the keys once, as they arrive, checking parked's probe; the docstring
    // below gives the rules for repeats and out-of-order keys.
    Core index = parked.run([&] { return Core::from_sorted(source, parked.looking_probe()); });
    return M::instance(std::move(index));
  });
}

// The file builds: the path is read before the iterable's iterator is
// asked for, and its keys go through the shared park-and-probe source.
template <class Build>
PyObject* build_file(const Sig<2>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Build&& build) {
  PyObject* a[2];
  sig.read(args, nargs, kwnames, a);
  const std::string path = arg_path(a[1], "path");
  Parked parked;
  PySource source(KeyStream(a[0]), parked);
  std::optional<output::Output> out;
  open_output(out, path);  // a path the blob could never replace fails before the keys are read
  return new_int(parked.run([&] {
    // build returns the number of keys written, and the output is committed only after it returns.
    const std::uint64_t n = build(source, *out, parked);
    commit_output(parked, *out);
    return n;
  }));
}

QV_METHOD(build_to_file) {
  (void)self;
  return boundary([&]() -> PyObject* {
    static const Sig<2> sig("build_to_file", 2, "items", "path");
    return build_file(sig, args, nargs, kwnames, [](auto& source, output::Output& out, Parked& parked) {
      // The unsorted build is bounded by RUN_BUDGET (the docstring's 256 MiB run) and gets
      // parked.probe() with watched steps, while the sorted build below gets only looking_probe.
      return Core::build_to_file(source, out, string_index::RUN_BUDGET, BuildContext(parked.probe(), watched_steps(parked)));
    });
  });
}

QV_METHOD(build_sorted_to_file) {
  (void)self;
  return boundary([&]() -> PyObject* {
    static const Sig<2> sig("build_sorted_to_file", 2, "items", "path");
    return build_file(sig, args, nargs, kwnames, [](auto& source, output::Output& out, Parked& parked) {
      // No run budget is needed here: sorted keys stream straight into the file.
      return Core::build_sorted_to_file(source, out, parked.looking_probe());
    });
  });
}

// ---- automaton walks ----

// A walk of the index collected detached: make(index) gives the stream.
template <class Make>
PyObject* walk(const Core& index, std::optional<std::uint64_t> limit, Make&& make) {
  // collected runs detached with a pause, and the Batch it returns is turned into a Python list by
  // pairs_list.
  return pairs_list(detached_pausing([&](const Pause& pause) { return collected(make(index), limit, pause); }));
}

QV_METHOD(m_fuzzy) {
  return boundary([&]() -> PyObject* {
    static const Sig<3> sig("fuzzy", 2, "query", "max_distance", "limit");
    PyObject* a[3];
    sig.read(args, nargs, kwnames, a);
    // query is a view into the argument's str and is used only within this call.
    const std::string_view query = arg_str(a[0], "query");
    const std::uint32_t distance = arg_u32(a[1], "max_distance");
    return walk(core(self), limit_arg(a[2]), [&](const Core& c) {
      // An unbounded Range, so the Levenshtein automaton alone chooses the keys; per the
      // docstring, an oversized automaton raises ValueError even when the limit is 0.
      return c.stream(fst::Range{}, string_index::levenshtein(query, distance));
    });
  });
}

QV_METHOD(m_subsequence) {
  return boundary([&]() -> PyObject* {
    static const Sig<2> sig("subsequence", 1, "query", "limit");
    PyObject* a[2];
    sig.read(args, nargs, kwnames, a);
    const std::string_view query = arg_str(a[0], "query");
    // The subsequence stream walks every key, so a limit ends the walk early.
    return walk(core(self), limit_arg(a[1]), [&](const Core& c) { return c.subsequence_iter(query); });
  });
}

// ---- untrusted opens ----

// The validation walk visits every address up to the root: detached, with
// pauses that let Ctrl-C end it (the opens hand their pause on).
QV_METHOD(from_untrusted_bytes) {
  (void)self;
  return boundary([&]() -> PyObject* {
    static const M::OneArg sig("from_untrusted_bytes", "data");
    // The core opener is given as a template argument to the shared open_blob.
    return M::open_blob<&Core::from_untrusted_bytes>(sig, args, nargs, kwnames);
  });
}

QV_METHOD(load_untrusted) {
  (void)self;
  return boundary([&]() -> PyObject* {
    static const M::OneArg sig("load_untrusted", "path");
    // load_from reads the path argument and opens the file through Core::load_untrusted.
    return M::load_from<&Core::load_untrusted>(sig, args, nargs, kwnames);
  });
}

QV_METHOD(load_mmap_untrusted) {
  (void)self;
  return boundary([&]() -> PyObject* {
    static const M::OneArg sig("load_mmap_untrusted", "path");
    // The same shape as load_untrusted, over a memory map.
    return M::load_from<&Core::load_mmap_untrusted>(sig, args, nargs, kwnames);
  });
}

// ---- the iterator ----

// The cursor: the stored bytes of the last key fetched, the batch being
// handed out, and how many keys no batch has fetched yet.
struct Cursor {
  // last is empty until the first refill; after that it holds the last key fetched, which is where
  // the next batch starts from.
  std::optional<std::string> last;
  Batch pending;
  std::size_t next = 0;  // the first pair of `pending` not yet handed out
  // remaining starts at the index's length (see index_iter) and falls by each batch's size.
  std::uint64_t remaining = 0;
};

// At most BATCH pairs are fetched per refill.
constexpr std::size_t BATCH = 1024;
// A batch also ends once its keys hold this many bytes: long keys must not
// make a refill (and the memory it holds) a thousand times their size.
constexpr std::size_t BATCH_BYTES = std::size_t{1} << 20;

// The next pair, refilling the batch when it is spent; none when the
// iteration is over. Under the cursor's mutex, attached. A failing refill
// leaves the cursor as it was.
std::optional<std::pair<std::string, std::uint64_t>> advance(PyObject* parent, Cursor& c) {
  const Core& index = core(parent);
  // A refill happens only when every pair of pending has been handed out.
  if (c.next == c.pending.size()) {
    // With nothing left to fetch, the iteration ends without touching the index.
    if (c.remaining == 0) return std::nullopt;
    // The signal handlers run before every refill, so Ctrl-C can end a long iteration between
    // batches.
    run_signal_handlers();
    Batch batch;
    // Attached already: a walk that finds no key for long (only crafted
    // bytes behind a trusted open) still lets the signal handlers run.
    auto handlers = [] { run_signal_handlers(); };
    // The count is capped at BATCH, for example remaining 2500 gives batches of 1024, 1024 and
    // 452; the cast cannot truncate, since the minimum is at most 1024, and BATCH_BYTES can end a
    // batch sooner, in which case remaining falls by the smaller size.
    index.batch_after(c.last, static_cast<std::size_t>(std::min<std::uint64_t>(c.remaining, BATCH)), batch,
                      Pause(handlers), BATCH_BYTES);
    if (batch.empty()) {
      // Fewer keys than the footer promised: over, now and at every later call.
      c.remaining = 0;
      return std::nullopt;
    }
    // The cursor changes only after batch_after has returned a non-empty batch, which is why a
    // failing refill leaves it as it was.
    c.remaining -= batch.size();
    c.last.emplace(batch.key(batch.size() - 1));
    c.pending = std::move(batch);
    c.next = 0;
  }
  // next moves past the pair handed out, and the key and id are copied out of the batch.
  const std::size_t i = c.next++;
  return std::pair<std::string, std::uint64_t>(c.pending.key(i), c.pending.id(i));
}

using Iterator = LockedIterator<Cursor, &advance>;

PyObject* index_iter(PyObject* self) {
  return boundary([&]() -> PyObject* {
    // The cursor starts with no last key and an empty batch at next 0, so the first advance
    // refills at once; remaining starts at the index's length.
    return Iterator::make(string_index_iterator_type(), self, Cursor{std::nullopt, Batch{}, 0, core(self).len()});
  });
}

// ---- tables ----

constexpr const char* MMAP_CONTRACT =
    "\n\nThe file is mapped read-only and shared, not read: the index borrows its bytes, so the file must not be "
    "changed or truncated by any process while an index over it lives. Use `load` when the file may change.";

// These strings are defined before methods in this file, so they are initialized first and the
// c_str() pointers the table takes point into strings of static duration.
const std::string LOAD_MMAP_DOC =
    std::string("load_mmap(path)\n--\n\nAn index over a memory map of the file at `path`, opened in constant time: "
                "only the magic and the FST's footer are checked, not its checksum or its ranks.") +
    MMAP_CONTRACT;
const std::string LOAD_MMAP_VERIFIED_DOC =
    std::string("load_mmap_verified(path)\n--\n\nAn index over a memory map of the file at `path`, checked as "
                "`from_bytes` checks a blob (the FST's checksum and the two ends of its ranks).") +
    MMAP_CONTRACT;
const std::string LOAD_MMAP_UNTRUSTED_DOC =
    std::string("load_mmap_untrusted(path)\n--\n\nAn index over a memory map of the file at `path`, validated as "
                "`from_untrusted_bytes` validates a blob of unknown origin.") +
    MMAP_CONTRACT;

// The method table is built once, at namespace scope, from a single group of entries.
PyMethodDef* methods = method_table({{
    static_method("from_sorted", from_sorted,
                  "from_sorted(items)\n--\n\nAn index built from an iterable of str given in ascending order "
                  "(code-point order, as Python sorts str, is the byte order of their UTF-8): the FST is built "
                  "as the keys arrive, without collecting them. A key equal to the one before it is dropped; one "
                  "below it raises ValueError \"fst error: FST error\". The iterable's own exception, or TypeError "
                  "for an item that is not a str, propagates."),
    static_method("build_to_file", build_to_file,
                  "build_to_file(items, path)\n--\n\nBuild the index of an iterable of str in any order straight "
                  "into a blob file at `path`, holding at most one run of 256 MiB of key bytes (or 33,554,432 "
                  "keys) in memory: fuller runs are sorted and spilled beside `path`, then merged while the file "
                  "is written. Returns the number of distinct keys. The file holds exactly what `to_bytes` gives "
                  "for `StringIndex(items)`; it is written atomically, and on any failure `path` is left as it "
                  "was and no temporary or spill file remains. A key longer than the run budget raises "
                  "ValueError; the iterable's own exception propagates."),
    static_method("build_sorted_to_file", build_sorted_to_file,
                  "build_sorted_to_file(items, path)\n--\n\nBuild the index of an iterable of str given in "
                  "ascending order straight into a blob file at `path`, holding neither the keys nor the index "
                  "in memory. Returns the number of distinct keys written. Repeats and order are treated as in "
                  "`from_sorted`; the file is written atomically, and on any failure `path` is left as it was "
                  "and the temporary file is removed."),
    M::is_empty_entry(),
    method("id", M::id, "id($self, key)\n--\n\nThe id of `key` (its rank in byte order), or None when absent."),
    method("contains", M::contains, "contains($self, key)\n--\n\nWhether `key` is in the index."),
    method("get", M::get,
           "get($self, key, default=None)\n--\n\nThe id of `key`, or `default` (the object itself) when absent."),
    method("key", M::key,
           "key($self, id)\n--\n\nThe key whose id is `id`, or None when `id` is not below the key count; an "
           "`id` outside 0..2**64 - 1 raises OverflowError."),
    method("ids_of", M::ids_of,
           "ids_of($self, keys)\n--\n\nThe ids of a sequence of str, looked up in one call: a list aligned with "
           "`keys`, None where a key is absent."),
    method("ids_of_bytes", M::ids_of_bytes,
           "ids_of_bytes($self, keys)\n--\n\nThe ids of a sequence of str as bytes of native-endian uint64 items "
           "(numpy.frombuffer(..., ID_DTYPE)), MISSING_ID where a key is absent."),
    method("ids_of_arrow", M::ids_of_arrow,
           "ids_of_arrow($self, column)\n--\n\nThe ids of an Arrow utf8 or large_utf8 column (pyarrow, pandas, "
           "polars), read from its buffers, as bytes of native-endian uint64 items; MISSING_ID for an absent key "
           "or a null."),
    method("ids_into_arrow", M::ids_into_arrow,
           "ids_into_arrow($self, column, out)\n--\n\nWrite the ids of an Arrow string column, as "
           "`ids_of_arrow` computes them, into the writable uint64 buffer `out`; items past them are kept."),
    M::ids_into_entry(),
    method("keys_of", M::keys_of,
           "keys_of($self, ids)\n--\n\nThe keys of a sequence of ids: a list aligned with `ids`, None for an id "
           "not below the key count; an id outside 0..2**64 - 1 raises OverflowError."),
    method("prefix", M::prefix,
           "prefix($self, prefix, limit=None)\n--\n\nThe (key, id) pairs of the keys starting with `prefix`, in "
           "key order; at most `limit` of them, and the walk stops there."),
    method("common_prefix", M::common_prefix,
           "common_prefix($self, query)\n--\n\nEvery key that is a prefix of `query`, as (key, id), shortest "
           "first; the empty key, when present, comes first."),
    method("occurrences", M::occurrences,
           "occurrences($self, text)\n--\n\nEvery key found in `text`, as (start, end, id) with "
           "`text[start:end]` the key: starts ascending and, within a start, shortest first. Offsets count "
           "characters; the empty key is never reported."),
    method("longest_prefix", M::longest_prefix,
           "longest_prefix($self, query)\n--\n\nThe longest key that is a prefix of `query`, as (key, id), or "
           "None."),
    method("range", M::range,
           "range($self, lo, hi, limit=None)\n--\n\nThe (key, id) pairs with lo <= key < hi in byte order, in key "
           "order; at most `limit` of them. Empty when lo >= hi."),
    method("lower_bound", M::lower_bound<QUERY>,
           "lower_bound($self, query)\n--\n\nHow many keys sort below `query`: the id of the first key not below "
           "it, or the key count."),
    method("range_count", M::range_count,
           "range_count($self, lo, hi)\n--\n\nHow many keys satisfy lo <= key < hi; 0 when lo is above hi."),
    method("prefix_count", M::prefix_count, "prefix_count($self, prefix)\n--\n\nHow many keys start with `prefix`."),
    method("prefix_id_range", M::prefix_id_range,
           "prefix_id_range($self, prefix)\n--\n\nThe half-open id range (start, end) of the keys starting with "
           "`prefix`: ids are ranks, so they are contiguous."),
    method("successor", M::successor,
           "successor($self, query)\n--\n\nThe smallest (key, id) with key >= query, or None."),
    method("predecessor", M::predecessor,
           "predecessor($self, query)\n--\n\nThe largest (key, id) with key <= query, or None."),
    method("fuzzy", m_fuzzy,
           "fuzzy($self, query, max_distance, limit=None)\n--\n\nThe (key, id) pairs within Levenshtein distance "
           "`max_distance` of `query`, counted in characters, in key order; at most `limit` of them. A query and "
           "distance whose automaton needs more than 10,000 states raise ValueError, whatever the limit."),
    method("subsequence", m_subsequence,
           "subsequence($self, query, limit=None)\n--\n\nThe (key, id) pairs whose key holds the characters of "
           "`query` in order (anything between them), in key order; at most `limit` of them. Walks every key."),
    method("to_bytes", M::to_bytes,
           "to_bytes($self)\n--\n\nThe index as a blob: \"BIX4\" followed by the FST's bytes."),
    method("serialized_len", M::serialized_len,
           "serialized_len($self)\n--\n\nThe length of the `to_bytes` blob, without producing it."),
    method("__reduce__", M::reduce,
           "__reduce__($self)\n--\n\nPickle as (StringIndex.from_bytes, (blob,)): a copy of the blob, also for a "
           "mapped index, so the unpickled index needs no file."),
    static_method("from_bytes", M::from_bytes,
                  "from_bytes(data)\n--\n\nAn index from a `to_bytes` blob (bytes), copied: the magic, the FST's "
                  "checksum and the two ends of its ranks are checked, not every node; for a blob of unknown "
                  "origin use `from_untrusted_bytes`."),
    static_method("from_untrusted_bytes", from_untrusted_bytes,
                  "from_untrusted_bytes(data)\n--\n\nAn index from a blob of unknown origin (bytes), copied and "
                  "validated whole: every node inside the blob, every key UTF-8, every id its key's rank, and the "
                  "checksum. Costs some tens of times `from_bytes`."),
    method("save", M::save,
           "save($self, path)\n--\n\nWrite the `to_bytes` blob to `path` atomically: a temporary file beside it "
           "replaces it once complete and flushed."),
    static_method("load", M::load,
                  "load(path)\n--\n\nAn index read whole from the file at `path`, checked as `from_bytes` checks a "
                  "blob."),
    static_method("load_untrusted", load_untrusted,
                  "load_untrusted(path)\n--\n\nAn index read whole from the file at `path`, validated as "
                  "`from_untrusted_bytes` validates a blob."),
    static_method("load_mmap", M::load_mmap, LOAD_MMAP_DOC.c_str()),
    static_method("load_mmap_verified", M::load_mmap_verified, LOAD_MMAP_VERIFIED_DOC.c_str()),
    static_method("load_mmap_untrusted", load_mmap_untrusted, LOAD_MMAP_UNTRUSTED_DOC.c_str()),
}});

}  // namespace

PyObject* string_index_type() {
  // The tp_iter slot makes iterating a StringIndex from Python go through index_iter and its
  // locked cursor.
  return M::make_index_type(
      cell, {
                {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
                {Py_tp_methods, methods},
                {Py_tp_iter, reinterpret_cast<void*>(&index_iter)},
                {Py_tp_doc, const_cast<char*>("StringIndex(items)\n--\n\nOrdered string\xe2\x86\x94id index (FST) "
                                              "with prefix / range / fuzzy / subsequence queries.")},
            });
}

PyObject* string_index_iterator_type() {
  // The iterator type is made through its own cell, with its qualified name and docstring.
  return Iterator::type(
      iterator_cell, "quorvale._core.StringIndexIterator",
      "Lazy `(key, id)` iterator over a `StringIndex`, in sorted order. Holds a reference to the parent\n"
      "index and streams it a chunk at a time, so it never materialises the whole key set.");
}

}  // namespace quorvale::python
