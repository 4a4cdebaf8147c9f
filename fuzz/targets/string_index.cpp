// The string index "BIX4": StringIndex::from_shared unverified and verified
// (the trusted opens) and from_shared_untrusted, then every query.
//
// After a trusted open, every query answers or throws IndexError, and never
// reads outside the bytes; streams run under a step budget (fst_steps.hpp);
// occurrences(text) gives what common_prefix gives at each of its starts.
// An overlay laid over what opened lists its keys and compacts them within
// the memory line (memory_line.hpp), whatever count the footer claims,
// each walk stopped after a few pauses. A verified open implies the
// unverified one, and the untrusted open implies the verified one. Whatever the untrusted open accepts has UTF-8 keys whose
// ids are their ranks, with `id` and `key` (the rank walk) agreeing with its
// full stream, prefix ranges and prefix streams agreeing with it too, and
// streams that end: when the whole stream fits the budget it runs unbounded
// and must give exactly len() items. Every index writes back the bytes it
// was read from.
#include <algorithm>
#include <memory>
#include <optional>

#include "fst/automaton.hpp"
#include "fst/levenshtein.hpp"
#include "fst_steps.hpp"
#include "fst_test_util.hpp"
#include "fuzz.hpp"
#include "memory_line.hpp"
#include "overlay.hpp"
#include "reseal.hpp"
#include "string_index.hpp"
#include "utf8.hpp"

using namespace quorvale;
using namespace qfuzz;
namespace fst = quorvale::fst;

namespace {

constexpr std::uint64_t kStepLimit = 10000;

const std::vector<std::string> kProbes{"", "a", "b\xc3\xa9", "ab", "\x01\x61", "pppp", "\xe6\x9d\xb1\xe4\xba\xac",
                                       "\xf0\x9f\x98\x80", "zz", "\xff"};

const fst::Levenshtein& levenshtein() {
  static const fst::Levenshtein lev = string_index::levenshtein("ab\xc3\xa9", 1);
  return lev;
}

// The text a refusal is counted under: an FST error's detail, else the message.
std::string why(const IndexError& e) { return e.kind() == IndexError::Kind::Fst ? e.debug() : e.message(); }

// Runs `fn`, counting an IndexError as a refusal of `what`.
template <class F>
bool guarded(const char* what, F&& fn) {
  try {
    fn();
    return true;
  } catch (const IndexError& e) {
    refused(what, why(e));
    return false;
  }
}

// The items of a stream under the step budget: (key bytes, id), and whether
// it ended by itself.
template <class A>
std::vector<std::pair<std::string, std::uint64_t>> drain(const StringIndex& index, fst::Range range, const A& a) {
  std::uint64_t budget = kStepLimit;
  auto s = index.stream(std::move(range), Bounded<A>(a, &budget));
  std::vector<std::pair<std::string, std::uint64_t>> items;
  while (auto item = s.next_raw()) items.emplace_back(std::string(item->key.begin(), item->key.end()), item->value);
  return items;
}

void check_write_back(const StringIndex& index, std::span<const unsigned char> blob) {
  Bytes out;
  VecWriter w(out);
  index.write_to(w);
  QFUZZ_CHECK(out.size() == index.serialized_len());
  QFUZZ_CHECK(std::equal(out.begin(), out.end(), blob.begin(), blob.end()));
}

// occurrences(text) against common_prefix at each of its starts (the first
// byte and every byte that is not a continuation byte): the keys found there
// but the empty one, in character offsets, by start then length. Either may
// refuse damaged bytes instead.
void check_occurrences(const StringIndex& index, const std::string& text) {
  std::vector<string_index::Occurrence> got;
  if (!guarded("occurrences", [&] { got = index.occurrences(text, no_pause); })) return;
  std::vector<string_index::Occurrence> want;
  std::uint64_t k = 0;
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (p > 0 && utf8::is_continuation(static_cast<unsigned char>(text[p]))) continue;
    std::vector<std::pair<std::string, std::uint64_t>> keys;
    if (!guarded("common_prefix", [&] { keys = index.common_prefix(std::string_view(text).substr(p)); })) return;
    for (const auto& [key, id] : keys) {
      if (key.empty()) continue;
      std::uint64_t chars = 0;
      for (unsigned char c : key) chars += utf8::is_continuation(c) ? 0 : 1;
      want.push_back({k, k + chars, id});
    }
    ++k;
  }
  QFUZZ_CHECK(got == want);
}

// The walk in id order under a budget of a few pauses: ids 0, 1, ... and
// never more than len() keys, whether it ends, fails or runs out of budget.
// Returns the keys when it ended by itself.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> walk_keys(const StringIndex& index) {
  struct OverBudget {};
  int pauses = 0;
  auto pause = [&] {
    if (++pauses > 4) throw OverBudget{};
  };
  std::vector<std::pair<std::string, std::uint64_t>> keys;
  bool ended = false;
  try {
    ended = guarded("key walk", [&] {
      index.for_each_key(
          [&](std::string_view key, std::uint64_t id) {
            QFUZZ_CHECK(id == keys.size() && id < index.len());
            keys.emplace_back(key, id);
          },
          Pause(pause));
    });
  } catch (const OverBudget&) {
  }
  if (!ended) return std::nullopt;
  return keys;
}

// Every query over an index from a trusted open: answers or IndexError.
void query_trusted(const StringIndex& index, std::span<const unsigned char> blob) {
  check_write_back(index, blob);
  const std::uint64_t n = index.len();
  for (const std::string& p : kProbes) {
    (void)index.id(p);
    (void)index.rank_of_first_ge(p);
    (void)index.prefix_id_range(p);
    guarded("common_prefix", [&] { (void)index.common_prefix(p + p); });
    guarded("longest_prefix", [&] { (void)index.longest_prefix(p); });
  }
  // A text long enough that its walks are recorded and resumed from.
  std::string text;
  while (text.size() < 3000)
    for (const std::string& p : kProbes) text += p + p + "/" + p;
  for (const std::string& p : kProbes) check_occurrences(index, p + "x" + p);
  check_occurrences(index, text);
  for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, n / 3, n / 2, n - 1, n, n + 1, UINT64_MAX})
    guarded("key", [&] { (void)index.key(r, no_pause); });
  std::vector<std::pair<std::string, std::uint64_t>> all;
  guarded("stream", [&] { all = drain(index, {}, fst::AlwaysMatch{}); });
  for (std::size_t i = 0; i < all.size(); i += 1 + all.size() / 8) {
    (void)index.id(all[i].first);
    (void)index.prefix_id_range(all[i].first);
    guarded("common_prefix", [&] { (void)index.common_prefix(all[i].first + "z"); });
  }
  guarded("stream", [&] { drain(index, fst::Range().ge(kProbes[1]).lt(kProbes[5]), fst::AlwaysMatch{}); });
  guarded("stream", [&] { drain(index, fst::Range().ge("a"), fst::StartsWith("a")); });
  guarded("stream", [&] { drain(index, {}, levenshtein()); });
  guarded("stream", [&] { drain(index, {}, CharSubsequence("ab")); });
  guarded("first_chars", [&] { (void)index.first_chars(); });
  walk_keys(index);
}

// An overlay over an opened index: its key list and its compactions, each
// ending by itself, with an IndexError or once it has paused a few times
// (a base of 1 KB can spell 2^40 keys). The room they reserve is the count
// only where the bytes or the graph check vouch for it, so all of it keeps
// to the memory line; a vouched count past 2^20 keys is left out, as its
// list would be as large by design.
void overlay_walks(const std::shared_ptr<const StringIndex>& index, std::size_t blob_bytes) {
  if (index->len() > (std::uint64_t{1} << 20) && index->checked_len(no_pause)) return;
  const MemoryLine line(blob_bytes);
  overlay::Overlay o(index);
  o.add("added");
  struct Enough {};
  int pauses = 0;
  auto enough = [&] {
    if (++pauses > 4) throw Enough{};
  };
  const Pause pause(enough);
  int asks = 0;
  const BuildContext context([&] { return ++asks > 4; }, on_this_thread, 1);
  std::optional<std::vector<std::string>> keys;
  try {
    guarded("overlay keys", [&] { keys = o.keys(pause); });
  } catch (const Enough&) {
  }
  if (keys) QFUZZ_CHECK(keys->size() <= o.len());
  line.check("an overlay's keys");
  guarded("overlay compact", [&] {
    const overlay::Overlay fresh = o.compact(context);
    if (keys) QFUZZ_CHECK(fresh.len() <= keys->size());
  });
  line.check("an overlay's compaction");
  asks = 0;
  guarded("overlay compact_with_remap", [&] {
    // A table of every old id: only once the walk went through them all.
    const auto [fresh, remap] = o.compact_with_remap(context);
    QFUZZ_CHECK(remap.size() == o.id_space());
  });
  line.check("an overlay's compaction with its remap");
}

// What the untrusted open accepted.
void check_accepted(const StringIndex& index, std::span<const unsigned char> blob) {
  check_write_back(index, blob);
  const std::uint64_t n = index.len();
  const bool fits = stream_steps(index.fst(), kStepLimit) <= kStepLimit;
  note(fits ? "accepted, streams within the step budget" : "accepted, streams beyond the step budget");
  std::vector<std::pair<std::string, std::uint64_t>> all;
  if (fits) {
    auto s = index.stream();
    while (auto item = s.next_raw()) {
      QFUZZ_CHECK(all.size() < n);
      all.emplace_back(std::string(item->key.begin(), item->key.end()), item->value);
    }
    QFUZZ_CHECK(all.size() == n);
  } else {
    all = drain(index, {}, fst::AlwaysMatch{});
  }
  // The walk in id order gives the whole stream (it is bounded by the keys
  // and the bytes, so a stream within the budget leaves it within its own).
  if (fits) QFUZZ_CHECK(walk_keys(index) == all);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [key, value] = all[i];
    QFUZZ_CHECK(value == i);
    QFUZZ_CHECK(utf8::valid(key));
    QFUZZ_CHECK(i == 0 || all[i - 1].first < key);
    QFUZZ_CHECK(index.id(key) == i);
    QFUZZ_CHECK(index.key(i, no_pause) == key);
    QFUZZ_CHECK(index.rank_of_first_ge(key) == i);
  }
  for (std::uint64_t r : {n, n + 1, UINT64_MAX}) QFUZZ_CHECK(!index.key(r, no_pause));
  if (n > 0) QFUZZ_CHECK(index.key(n - 1, no_pause).has_value());
  for (const std::string& p : kProbes) {
    const auto [lo, hi] = index.prefix_id_range(p);
    QFUZZ_CHECK(lo <= hi && hi <= n);
    QFUZZ_CHECK(index.rank_of_first_ge(p) <= n);
    const auto id = index.id(p);
    if (id) QFUZZ_CHECK(*id < n && index.key(*id, no_pause) == p);
    if (fits) {
      // The prefix range is the stream's keys starting with the prefix.
      std::uint64_t first = n, count = 0;
      for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].first.compare(0, p.size(), p) == 0) {
          first = std::min<std::uint64_t>(first, i);
          ++count;
        }
      QFUZZ_CHECK(hi - lo == count);
      if (count > 0) QFUZZ_CHECK(lo == first);
      auto in_prefix = index.prefix_iter(p);
      std::uint64_t next = lo;
      while (auto e = in_prefix.next()) QFUZZ_CHECK(next < hi && e->id == next && e->key == all[next++].first);
      QFUZZ_CHECK(next == hi);
      const auto at = std::lower_bound(all.begin(), all.end(), p, [](const auto& item, const std::string& k) { return item.first < k; });
      const bool present = at != all.end() && at->first == p;
      QFUZZ_CHECK(id.has_value() == present);
      if (present) QFUZZ_CHECK(*id == at->second);
    }
    (void)index.common_prefix(p + p);
    (void)index.longest_prefix(p);
    (void)index.occurrences(p + "x" + p, no_pause);
  }
  // Filtered streams give keys of the full stream, in order.
  auto subset = [&](const std::vector<std::pair<std::string, std::uint64_t>>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      QFUZZ_CHECK(items[i].second < n && (i == 0 || items[i - 1].second < items[i].second));
      if (fits) QFUZZ_CHECK(all[items[i].second] == items[i]);
    }
  };
  subset(drain(index, fst::Range().ge(kProbes[1]).lt(kProbes[5]), fst::AlwaysMatch{}));
  subset(drain(index, fst::Range().ge("a"), fst::StartsWith("a")));
  subset(drain(index, {}, levenshtein()));
  subset(drain(index, {}, CharSubsequence("ab")));
}

}  // namespace

void qfuzz::run(Input& in) {
  if (in.reseal()) reseal_bix4(in.bytes);
  const std::span<const unsigned char> b = in.view();
  bool opened[2] = {false, false};
  for (bool verify : {false, true}) {
    try {
      const auto index =
          std::make_shared<const StringIndex>(StringIndex::from_shared(blob::SharedBytes::from_owned(b, no_pause), verify, no_pause));
      opened[verify] = true;
      note(verify ? "opened, verified" : "opened, unverified");
      query_trusted(*index, b);
      overlay_walks(index, b.size());
    } catch (const IndexError& e) {
      QFUZZ_CHECK(!opened[verify]);  // queries catch their own errors
      refused(verify ? "verified" : "unverified", why(e));
    }
  }
  if (opened[1]) QFUZZ_CHECK(opened[0]);
  try {
    const StringIndex index = StringIndex::from_shared_untrusted(blob::SharedBytes::from_owned(b, no_pause), quorvale::no_pause);
    QFUZZ_CHECK(opened[1]);
    note("accepted untrusted");
    check_accepted(index, b);
  } catch (const IndexError& e) {
    refused("untrusted", why(e));
  }
}

namespace {

Bytes blob_of(const std::vector<std::string>& keys) {
  Bytes out;
  VecWriter w(out);
  StringIndex::build(keys, BuildContext::unstoppable()).write_to(w);
  return out;
}

}  // namespace

void qfuzz::seeds(Seeds& out) {
  out.add("empty", blob_of({}));
  out.add("empty-key", blob_of({""}));
  out.add("few", blob_of({"a", "ab", "abc", "b\xc3\xa9", "\xe6\x9d\xb1", "zz"}));
  out.add("random-40", blob_of(fsttest::random_keys(40, 1, false)));
  out.add("random-200", blob_of(fsttest::random_keys(200, 2, false)));
  // Nodes of many transitions (two-byte characters, then ASCII).
  std::vector<std::string> wide;
  for (unsigned a = 0xC2; a <= 0xDF; a += 1)
    for (unsigned c = 0x80; c <= 0xBF; c += 5) wide.push_back(std::string{char(a), char(c)});
  for (unsigned c = 0x21; c < 0x7F; ++c) wide.push_back(std::string(1, char(c)));
  out.add("wide", blob_of(wide));
  // Every 14-letter word over {a, b}: 16,384 keys in a few hundred bytes,
  // more than a stream's step budget.
  std::vector<std::string> counter;
  for (unsigned v = 0; v < (1u << 14); ++v) {
    std::string k;
    for (int bit = 13; bit >= 0; --bit) k += (v >> bit & 1) ? 'b' : 'a';
    counter.push_back(std::move(k));
  }
  out.add("binary-words", blob_of(counter));
  // A key 6,000 bytes deep, with keys branching off at its top and at its
  // bottom: a walk comes back up a long chain, past the step budget.
  const std::string deep(6000, 'p');
  out.add("deep", blob_of({deep, deep + "q", deep.substr(1) + "r", "s"}));
  // Every 40-letter word over {a, b}, 2^40 keys in 880 bytes of nodes,
  // laid by hand: it passes the untrusted open, and only a bounded walk
  // of it ends.
  {
    const Bytes fst = fsttest::doubling_fst(40);
    Bytes b(4 + fst.size());
    std::copy_n("BIX4", 4, b.begin());
    std::copy(fst.begin(), fst.end(), b.begin() + 4);
    out.add("doubling-40", b);
  }
  // A footer claiming 2^62 keys over five.
  {
    Bytes claims = blob_of({"a", "b", "c", "d", "e"});
    for (int i = 0; i < 8; ++i) claims[claims.size() - 20 + i] = i == 7 ? 0x40 : 0;
    out.add("claims-2-62", claims);
  }
  // Left unsealed: a damaged checksum.
  Bytes raw = blob_of({"x", "y"});
  raw.back() ^= 1;
  out.add("raw-bad-checksum", raw, 0);
}
