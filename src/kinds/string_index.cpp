#include "string_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "fst/levels.hpp"
#include "fst_bounds.hpp"
#include "huge_pages.hpp"
#include "lead_bytes.hpp"
#include "pages.hpp"
#include "perfect_hash.hpp"
#include "string_sort.hpp"

namespace quorvale {

namespace string_index {

std::optional<std::string> rank_walk(const fst::Fst& fst, std::uint64_t rank, const Pause& pause) {
  try {
    std::string key;
    std::uint64_t acc = 0;
    fst::Node node = fst.root();
    Pacer pacer(pause);
    for (;;) {
      pacer.step();
      std::uint64_t value;
      if (node.is_final() && !__builtin_add_overflow(acc, node.final_output(), &value) && value == rank) break;
      // The first transition whose subtree starts above the rank (a sum that
      // overflows counts as above); the one before it holds the rank.
      unsigned lo = 0, hi = node.len();
      while (lo < hi) {
        const unsigned mid = lo + (hi - lo) / 2;
        std::uint64_t sum;
        if (__builtin_add_overflow(acc, node.output(mid), &sum) || sum > rank) hi = mid;
        else lo = mid + 1;
      }
      if (lo == 0) return std::nullopt;
      const unsigned i = lo - 1;
      key.push_back(static_cast<char>(node.input(i)));
      acc += node.output(i);  // no overflow: the search tested this sum
      node = fst.node(node.target(i));
    }
    if (!utf8::valid(key)) return std::nullopt;
    return key;
  } catch (const fst::Error& e) {
    throw fst_error(e);
  }
}

fst::Levenshtein levenshtein(std::string_view query, std::uint32_t max_distance) {
  try {
    return fst::Levenshtein(query, max_distance);
  } catch (const fst::AutomatonError& e) {
    throw IndexError::automaton(e.what());
  }
}

}  // namespace string_index

using string_index::fst_error;

namespace {

[[noreturn]] void fail(const char* message) { throw IndexError::format(message); }

// The root address as the footer states it: the u64 eight bytes before the
// footer's end (before the checksum from version 3 on). Refuses an FST too
// short to have a footer or a root at or past its end.
std::uint64_t checked_root(const fst::Fst& f) {
  const std::span<const unsigned char> b = f.bytes();
  if (b.size() < fst::kMinLength) fail("fst node address is outside the blob");
  const std::size_t end = f.version() >= 3 ? b.size() - 4 : b.size();
  const std::uint64_t root = load_le64(b.data() + end - 8);
  if (root >= b.size()) fail("fst node address is outside the blob");
  return root;
}

// The UTF-8 automaton of the validator: what remains of the character being
// spelled (0 at a boundary), and the state after each byte (-1: not UTF-8).
//   1: one continuation byte to go   2: after E0   3: two to go   4: after ED
//   5: after F0   6: three to go     7: after F4
constexpr std::array<std::array<signed char, 256>, 8> make_utf8_states() {
  std::array<std::array<signed char, 256>, 8> t{};
  for (auto& row : t) row.fill(-1);
  for (unsigned b = 0; b < 0x80; ++b) t[0][b] = 0;
  for (unsigned b = 0xC2; b <= 0xDF; ++b) t[0][b] = 1;
  t[0][0xE0] = 2;
  for (unsigned b = 0xE1; b <= 0xEF; ++b) t[0][b] = 3;
  t[0][0xED] = 4;
  t[0][0xF0] = 5;
  for (unsigned b = 0xF1; b <= 0xF3; ++b) t[0][b] = 6;
  t[0][0xF4] = 7;
  for (unsigned b = 0x80; b <= 0xBF; ++b) {
    t[1][b] = 0;
    t[3][b] = 1;
    t[6][b] = 3;
  }
  for (unsigned b = 0xA0; b <= 0xBF; ++b) t[2][b] = 1;
  for (unsigned b = 0x80; b <= 0x9F; ++b) t[4][b] = 1;
  for (unsigned b = 0x90; b <= 0xBF; ++b) t[5][b] = 3;
  for (unsigned b = 0x80; b <= 0x8F; ++b) t[7][b] = 3;
  return t;
}
constexpr auto kUtf8States = make_utf8_states();

// The set bits of a bitmap over the addresses up to the root, numbered in
// address order: the bits and the set bits of all earlier words.
class Numbering {
 public:
  // Numbers the bits as they are set now.
  explicit Numbering(Pages<std::uint64_t> bits)
      : bits_(std::move(bits)), before_(Pages<std::uint64_t>::allocate(bits_.size())) {
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      before_[w] = total_;
      total_ += static_cast<std::uint64_t>(std::popcount(bits_[w]));
    }
  }
  std::uint64_t count() const noexcept { return total_; }
  bool test(std::uint64_t a) const noexcept { return (bits_[a >> 6] >> (a & 63)) & 1; }
  std::uint64_t number(std::uint64_t a) const noexcept {
    const std::uint64_t below = (std::uint64_t{1} << (a & 63)) - 1;
    return before_[a >> 6] + static_cast<std::uint64_t>(std::popcount(bits_[a >> 6] & below));
  }

 private:
  Pages<std::uint64_t> bits_;
  Pages<std::uint64_t> before_;
  std::uint64_t total_ = 0;
};

}  // namespace

StringIndex::StringIndex(fst::Fst fst, std::uint64_t root)
    : fst_(std::move(fst)),
      root_(root),
      threshold_(fst::index_threshold(fst_.version())),
      reader_(fst_.bytes(), threshold_),
      first_chars_(std::make_unique<fst_walk::FirstCharsCell>()) {}

// ---------------------------------------------------------------------------
// Building.

namespace {

// The in-memory builds' sink: pages mapped as the FST grows, doubling, and
// remapped rather than copied when they grow (pages never touched cost
// nothing); the index keeps them as they are, so the FST is written once.
class GrowingSink {
 public:
  void write_all(std::span<const unsigned char> bytes) {
    if (bytes.size() > pages_.size() - size_) pages_.grow(std::max({size_ + bytes.size(), 2 * pages_.size(), FIRST}));
    std::memcpy(pages_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  blob::SharedBytes take() {
    blob::SharedBytes out = blob::SharedBytes::from_growing(std::move(pages_), size_);
    size_ = 0;
    return out;
  }

 private:
  // A small FST maps little.
  static constexpr std::size_t FIRST = std::size_t{1} << 16;
  GrowingPages<unsigned char> pages_;
  std::size_t size_ = 0;
};

}  // namespace

namespace {

// Whether the keys are ascending, each comparison charged by the bytes it
// may read.
bool sorted_by_work(const std::vector<std::string_view>& keys, Pacer& meter) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    meter.step(std::min(keys[i - 1].size(), keys[i].size()) + 1);
    if (keys[i] < keys[i - 1]) return false;
  }
  return true;
}

}  // namespace

StringIndex StringIndex::build(std::vector<std::string_view> keys, const BuildContext& context) {
  GrowingSink sink;
  try {
    fst::MapBuilder builder(sink);
    std::uint64_t bytes = 0;
    for (const std::string_view key : keys) bytes += key.size();
    builder.expect(bytes);
    std::uint64_t count = 0;
    Pacer meter(context.stop);
    const auto insert = [&](std::string_view key) {
      meter.step(key.size() + 1);
      builder.insert(key, count++, meter);
    };
    if (sorted_by_work(keys, meter)) {
      std::string_view prev;
      extsort::visit_fetching_ahead(keys, [&](std::string_view key) {
        if (count > 0 && key == prev) return;
        insert(key);
        prev = key;
      });
    } else {
      // The FST takes each key as soon as the sort has put it in place.
      sort_distinct_each(keys, insert, context);
    }
    std::vector<std::string_view>().swap(keys);
    builder.finish(meter);
  } catch (const fst::Error& e) {
    throw fst_error(e);
  }
  return open_built(sink.take());
}

StringIndex StringIndex::open_built(blob::SharedBytes fst_bytes) {
  auto owner = std::make_shared<const blob::SharedBytes>(std::move(fst_bytes));
  fst::Fst f;
  try {
    f = fst::Fst::open(owner, owner->bytes());
  } catch (const fst::Error& e) {
    throw fst_error(e);
  }
  const std::uint64_t root = checked_root(f);
  return StringIndex(std::move(f), root);
}

namespace {

// An ascending key stream from a source into a builder: a repeat of the key
// before is dropped, every other key gets the count so far. Each key is
// charged by its bytes: a few huge keys take as long as many short ones.
template <fst::ByteSink Sink>
std::uint64_t insert_from(fst::MapBuilder<Sink>& builder, KeySource& keys, const StopProbe& stop) {
  std::string prev;
  std::uint64_t count = 0;
  std::string_view key;
  Pacer meter(stop);
  while (keys.next(key)) {
    meter.step(key.size() + 1);
    if (count > 0 && key == prev) continue;
    try {
      builder.insert(key, count, meter);
    } catch (const fst::Error& e) {
      throw fst_error(e);
    }
    prev.assign(key);
    ++count;
  }
  return count;
}

// Writes a blob atomically: the magic, then the FST that insert(builder)
// fills, whose count is returned. Nothing but the builder writes between
// the magic and the flush, so the builder's own write failures are the
// FST engine's and only the last flush is the writer's.
template <class Insert>
std::uint64_t write_blob(output::Output& out, Insert&& insert, const StopProbe& stop) {
  return out.stage([&](File& file) {
    BufWriter out(file);
    out.write_all(std::span<const unsigned char>(string_index::MAGIC, 4));
    fst::MapBuilder builder(out);
    const std::uint64_t n = insert(builder);
    StringIndex::finish(builder, stop);
    out.flush();
    return n;
  }, stop);
}

// Stops a build whose source failed before it ended.
void check_source(const StopProbe& failed) {
  if (failed && failed()) fail("string-index: the input iterable raised before it ended");
}

}  // namespace

StringIndex StringIndex::from_sorted(KeySource& keys, const StopProbe& failed) {
  GrowingSink sink;
  {
    fst::MapBuilder builder(sink);
    insert_from(builder, keys, failed);
    check_source(failed);
    finish(builder, failed);
  }
  return open_built(sink.take());
}

std::uint64_t StringIndex::build_sorted_to_file(KeySource& keys, const std::string& path, const StopProbe& failed) {
  output::Output out(path);
  const std::uint64_t n = build_sorted_to_file(keys, out, failed);
  out.commit(failed);
  return n;
}

std::uint64_t StringIndex::build_sorted_to_file(KeySource& keys, output::Output& out,
                                                const StopProbe& failed) {
  return write_blob(
      out,
      [&](auto& builder) {
        const std::uint64_t n = insert_from(builder, keys, failed);
        check_source(failed);
        return n;
      },
      failed);
}

std::uint64_t StringIndex::build_to_file(KeySource& keys, const std::string& path, std::size_t budget,
                                         const BuildContext& context) {
  output::Output out(path);
  const std::uint64_t n = build_to_file(keys, out, budget, context);
  out.commit(context.stop);
  return n;
}

std::uint64_t StringIndex::build_to_file(KeySource& keys, output::Output& out, std::size_t budget,
                                         const BuildContext& context) {
  if (budget < 8) panic("a run budget holds at least one key");
  const StopProbe& failed = context.stop;
  const auto off = [&](const std::function<void()>& step) { context.run_offline(step); };
  std::optional<extsort::Run> run(std::in_place, budget);
  // A key is refused against the run's own budget (clamped to what its
  // 32-bit spans address), also after other keys: a fresh run could not
  // hold it either.
  const std::size_t limit = run->budget();
  extsort::Runs runs(out.scratch());
  const bool valid = keys.yields_utf8();
  std::string_view key;
  while (keys.next(key)) {
    if (key.size() > limit) fail(string_index::MSG_OVER_BUDGET);
    if (!run->has_room(key.size())) {
      off([&] { runs.spill(run->sorted(failed)); });
      run->clear();
    }
    if (valid) {
      run->push_valid(key);
    } else {
      run->push(key);
    }
  }
  check_source(failed);
  std::uint64_t n = 0;
  off([&] {
    if (runs.runs().empty()) {
      // The FST takes each key as soon as the sort has put it in place.
      n = write_blob(out, [&](auto& builder) {
        std::uint64_t count = 0;
        Pacer meter(failed);
        run->each_sorted([&](std::string_view key) {
          meter.step(key.size() + 1);
          try {
            builder.insert(key, count, meter);
          } catch (const fst::Error& e) {
            throw fst_error(e);
          }
          ++count;
        }, failed);
        return count;
      }, failed);
      return;
    }
    if (!run->empty()) runs.spill(run->sorted(failed));
    run.reset();  // the merge needs none of the run's memory
    stop_if(failed);
    extsort::MergedStream merged = runs.merge();
    n = write_blob(out, [&](auto& builder) { return insert_sorted(builder, merged, failed); }, failed);
  });
  return n;
}

// ---------------------------------------------------------------------------
// Opening.

StringIndex StringIndex::from_untrusted_bytes(std::span<const unsigned char> blob, const Pause& pause) {
  return from_shared_untrusted(blob::SharedBytes::from_owned(blob, pause), pause);
}

StringIndex StringIndex::from_shared(blob::SharedBytes blob, bool verify, const Pause& pause) {
  string_index::FRAME.open(blob.bytes(), verify, pause);
  // The FST (and whatever is made from it) holds the only reference: a
  // failed open drops it with the FST.
  fst::Fst f;
  {
    auto owner = std::make_shared<const blob::SharedBytes>(std::move(blob));
    const std::span<const unsigned char> bytes = owner->bytes().subspan(4);
    try {
      f = fst::Fst::open(std::move(owner), bytes);
      if (verify) f.verify(pause);
    } catch (const fst::Error& e) {
      throw fst_error(e);
    }
  }
  // The interpreter's len() holds a signed 64-bit count: a larger claimed
  // count is refused here by every loader, not met later as an overflow.
  if (f.len() > static_cast<std::uint64_t>(INT64_MAX)) fail("fst key count overflows");
  if (verify) verify_ranks(f, pause);
  const std::uint64_t root = checked_root(f);
  return StringIndex(std::move(f), root);
}

void StringIndex::verify_ranks(const fst::Fst& f, const Pause& pause) {
  const std::uint64_t n = f.len();
  if (n == 0) {
    // No key: the root is neither final nor has a transition.
    bool bare = false;
    try {
      const fst::Node root = f.root();
      bare = !root.is_final() && root.len() == 0;
    } catch (const fst::Error& e) {
      throw fst_error(e);
    }
    if (!bare) fail(string_index::MSG_KEY_COUNT);
    return;
  }
  // The first key is the first final node on the path of lowest inputs:
  // every node of a valid index leads to a key, so a stream would find it
  // there too, and this walk cannot wander over paths that spell none.
  bool ok = false;
  try {
    std::uint64_t addr = f.root_addr(), acc = 0;
    Pacer pacer(pause);
    for (;;) {
      pacer.step();
      const fst::Node node = f.node(addr);
      std::uint64_t value;
      if (node.is_final()) {
        ok = !__builtin_add_overflow(acc, node.final_output(), &value) && value == 0;
        break;
      }
      if (node.len() == 0 || __builtin_add_overflow(acc, node.output(0), &acc)) break;
      addr = node.target(0);
    }
  } catch (const fst::Error& e) {
    throw fst_error(e);
  }
  if (!ok || !string_index::rank_walk(f, n - 1, pause)) fail(string_index::MSG_NOT_RANKS);
  // The last key: down the highest transition of every node to a node that
  // has none, which must be final with value n - 1. Every target must lie
  // below its node, so the walk is no longer than the bytes.
  const char* refused = string_index::MSG_NOT_RANKS;
  try {
    std::uint64_t addr = f.root_addr(), acc = 0;
    Pacer pacer(pause);
    for (;;) {
      pacer.step();
      const fst::Node node = f.node(addr);
      if (node.len() == 0) {
        std::uint64_t last;
        if (!node.is_final()) refused = string_index::MSG_NO_KEY;
        else if (!__builtin_add_overflow(acc, node.final_output(), &last) && last >= n - 1)
          refused = last == n - 1 ? nullptr : string_index::MSG_KEY_COUNT;
        break;
      }
      const unsigned i = node.len() - 1;
      const std::uint64_t target = node.target(i);
      if (target >= addr || __builtin_add_overflow(acc, node.output(i), &acc)) break;
      addr = target;
    }
  } catch (const fst::Error& e) {
    throw fst_error(e);
  }
  if (refused) fail(refused);
}

StringIndex StringIndex::load_untrusted(const std::string& path, const Pause& pause) {
  output::Input in(path);
  return kept(from_shared_untrusted(blob::SharedBytes::read_file(in, pause), pause), in);
}

StringIndex StringIndex::load_mmap_untrusted(const std::string& path, const Pause& pause) {
  output::Input in(path);
  return kept(from_shared_untrusted(blob::SharedBytes::map_file(in), pause), in);
}

StringIndex StringIndex::from_shared_untrusted(blob::SharedBytes blob, const Pause& pause) {
  try {
    StringIndex index = from_shared(std::move(blob), false, pause);
    validate(index.fst_, pause);
    try {
      index.fst_.verify(pause);
    } catch (const fst::Error& e) {
      throw fst_error(e);
    }
    return index;
  } catch (const IndexError&) {
    throw;
  } catch (const fst::Error&) {
    fail("fst node decoder panicked on this blob");
  } catch (const Panic&) {
    fail("fst node decoder panicked on this blob");
  }
}

std::optional<std::uint64_t> StringIndex::checked_len(const Pause& pause) const {
  try {
    validate(fst_, pause);
    return len();
  } catch (const IndexError& e) {
    if (e.kind() != IndexError::Kind::Format) throw;  // the pause's stop
  } catch (const fst::Error&) {
  } catch (const Panic&) {
  }
  return std::nullopt;
}

void StringIndex::validate(const fst::Fst& f, const Pause& pause) {
  const std::span<const unsigned char> bytes = f.bytes();
  const std::uint64_t R = checked_root(f);
  // A pause every Pacer::EVERY addresses: an address holds one node of at
  // most 256 transitions, so this bounds the work between pauses, and the
  // test costs the loops no more than their index does.
  constexpr std::uint64_t CHUNK = Pacer::EVERY - 1;
  static_assert((Pacer::EVERY & CHUNK) == 0);
  const std::size_t words = (R + 64) / 64;

  // Pass 1, downward: every reached node fits the bytes, points below
  // itself, and spells UTF-8 on every path; each address collects the UTF-8
  // states its paths arrive in (bit s for state s). `single` marks the
  // nodes that one transition reaches, from the node whose bytes begin just
  // above them: the last child of a node, written just before it, as a
  // chain of unshared key bytes is.
  const fst::NodeReader reader = f.reader();
  Pages<unsigned char> states = Pages<unsigned char>::zeroed(R + 1);
  Pages<std::uint64_t> single = Pages<std::uint64_t>::zeroed(words);
  states[R] = 1;
  for (std::uint64_t a = R + 1; a-- > 0;) {
    if ((a & CHUNK) == 0) take_pause(pause);
    const unsigned set = states[a];
    if (set == 0) continue;
    fst::Node node;  // at address 0, the empty final node
    if (a > 0 && !fst_bounds::node_fits(bytes, reader, a, node)) fail("fst node does not fit the blob");
    if (node.is_final() && set != 1) fail("fst key ends inside a UTF-8 character");
    for (unsigned i = 0; i < node.len(); ++i) {
      const std::uint64_t target = node.target(i);
      if (target >= a) fail("fst transition does not point below its own node");
      const unsigned char input = node.input(i);
      unsigned next = 0;
      for (unsigned s = 0; s < 8; ++s) {
        if (((set >> s) & 1) == 0) continue;
        const int to = kUtf8States[s][input];
        if (to < 0) fail("fst key is not UTF-8");
        next |= 1u << to;
      }
      const std::uint64_t mask = std::uint64_t{1} << (target & 63);
      if (states[target] == 0 && target + 1 == node.start()) single[target >> 6] |= mask;
      else single[target >> 6] &= ~mask;
      states[target] = static_cast<unsigned char>(states[target] | next);
    }
  }

  // The key counts of pass 2 are kept in a table for the reached nodes but
  // the single ones (`stored`); a single node's count waits in a ring, at
  // its address modulo the ring's size, for the one transition that reads
  // it. That transition's node begins just above the single node and spans
  // fewer bytes than the ring has slots, so the counts waiting at once have
  // addresses closer than that and never share a slot.
  Pages<std::uint64_t> reached = Pages<std::uint64_t>::zeroed(words);
  for (std::uint64_t a = 0; a <= R; ++a) {
    if ((a & CHUNK) == CHUNK) take_pause(pause);
    if (states[a] != 0) reached[a >> 6] |= std::uint64_t{1} << (a & 63);
  }
  states = Pages<unsigned char>();
  for (std::size_t w = 0; w < words; ++w) single[w] = reached[w] & ~single[w];
  const Numbering stored(std::move(single));
  Pages<std::uint64_t> keys = Pages<std::uint64_t>::zeroed(stored.count());
  // More slots than the largest node spans: two header bytes, the
  // transition index, and 256 transitions of an input, an 8-byte delta and
  // an 8-byte output, final with an 8-byte output.
  constexpr std::uint64_t WAIT = 8192;
  static_assert(WAIT > 2 + 256 + 256 * 17 + 8 && std::has_single_bit(WAIT));
  constexpr std::uint64_t EMPTY = UINT64_MAX;  // above every address
  std::vector<std::pair<std::uint64_t, std::uint64_t>> waiting(std::min(WAIT, std::bit_ceil(R + 1)), {EMPTY, 0});
  const auto keys_below = [&](std::uint64_t a) {
    if (stored.test(a)) return keys[stored.number(a)];
    auto& slot = waiting[a & (waiting.size() - 1)];
    if (slot.first != a) panic("a single node's count waits for its transition");
    slot.first = EMPTY;
    return slot.second;
  };

  // Pass 2, upward: every value is its key's rank, every node leads to a
  // key, and a transition index names exactly the node's inputs; each node
  // records the number of keys below it.
  for (std::size_t w = 0; w < words; ++w) {
    if ((w & (CHUNK >> 6)) == (CHUNK >> 6)) take_pause(pause);
    for (std::uint64_t bits = reached[w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t a = std::uint64_t{w} * 64 + static_cast<unsigned>(std::countr_zero(bits));
      const fst::Node node = reader.at(a);
      if (node.is_final() && node.final_output() != 0) fail("fst value is not the key's rank");
      std::uint64_t running = node.is_final() ? 1 : 0;
      for (unsigned i = 0; i < node.len(); ++i) {
        if (i > 0 && node.input(i) <= node.input(i - 1)) fail("fst transitions are not in increasing byte order");
        if (node.output(i) != running) fail("fst value is not the key's rank");
        if (__builtin_add_overflow(running, keys_below(node.target(i)), &running)) fail("fst key count overflows");
      }
      if (const unsigned char* index = node.transition_index()) {
        std::array<bool, 256> is_input{};
        for (unsigned i = 0; i < node.len(); ++i) {
          is_input[node.input(i)] = true;
          if (index[node.input(i)] != i) fail("fst transition index does not match the inputs");
        }
        for (unsigned b = 0; b < 256; ++b)
          if (!is_input[b] && index[b] < node.len()) fail("fst transition index does not match the inputs");
      }
      if (stored.test(a)) keys[stored.number(a)] = running;
      else if (auto& slot = waiting[a & (waiting.size() - 1)]; slot.first == EMPTY) slot = {a, running};
      else panic("counts waiting at once lie within a node's bytes");
      if (running == 0 && !(a == R && node.len() == 0)) fail(string_index::MSG_NO_KEY);
    }
  }
  if (keys_below(R) != f.len()) fail(string_index::MSG_KEY_COUNT);
}

// ---------------------------------------------------------------------------
// Ordered queries.

string_index::EntryStream<fst::StartsWith> StringIndex::prefix_iter(std::string_view prefix) const {
  // The bounds only spare the stream the subtrees beside the prefix's.
  fst::Range range;
  range.ge(prefix);
  std::size_t keep = prefix.size();
  while (keep > 0 && static_cast<unsigned char>(prefix[keep - 1]) == 0xFF) --keep;
  if (keep > 0) {
    std::string above(prefix.substr(0, keep));
    above.back() = static_cast<char>(static_cast<unsigned char>(above.back()) + 1);
    range.lt(above);
  }
  return stream(std::move(range), fst::StartsWith(prefix));
}

string_index::EntryStream<fst::StartsWith> StringIndex::prefix_iter_borrowed(std::string_view prefix) const {
  fst::Range range;
  range.ge_borrowed(prefix);
  std::size_t keep = prefix.size();
  while (keep > 0 && static_cast<unsigned char>(prefix[keep - 1]) == 0xFF) --keep;
  if (keep > 0) range.lt_above_borrowed(prefix.substr(0, keep));
  return stream(std::move(range), fst::StartsWith::borrowing(prefix));
}

// ---------------------------------------------------------------------------
// The walk in id order.

namespace string_index {

namespace {

[[noreturn]] void not_ranks() { throw IndexError::format(MSG_NOT_RANKS); }
[[noreturn]] void corrupt() { throw fst_error(fst::Corrupt("malformed node met by the key walk")); }

}  // namespace

KeyWalk::KeyWalk(const StringIndex& index) : reader_(&index.reader_), n_(index.len()) {
  // No ids, no keys, whatever nodes lie behind a count of 0.
  if (n_ == 0) return;
  if (!reader_->read(index.root_, at_.node)) corrupt();
  root_pending_ = true;
}

KeyWalk::KeyWalk(const StringIndex& index, std::string_view after, Pacer& pacer)
    : reader_(&index.reader_), n_(index.len()), learn_rank_(true) {
  if (n_ == 0) return;
  if (!reader_->read(index.root_, at_.node)) corrupt();
  // Down the path of `after`; at each level the transitions still to take
  // are those above its byte. Where the path leaves the FST, the keys after
  // it start at the first transition above the byte it wanted.
  for (const char c : after) {
    pacer.step();
    const auto b = static_cast<unsigned char>(c);
    const unsigned i = at_.node.lower_bound_input(b);
    at_.next = i;
    if (i >= at_.node.len() || at_.node.input(i) != b) break;
    at_.next = i + 1;
    std::uint64_t o, target;
    if (!at_.node.follow(i, o, target) || !levels_.down(*reader_, at_, target, at_.out + o)) corrupt();
    key_.push_back(c);
  }
}

bool KeyWalk::give(std::uint64_t value, std::string_view& key, std::uint64_t& id, Pacer& pacer) {
  if (value != rank_ || rank_ >= n_) not_ranks();
  ++rank_;
  key = key_;
  id = value;
  // Keys that share all but their last bytes take one transition each:
  // what the caller does with a key is paced by its length.
  pacer.step(key_.size() / 64);
  return true;
}

bool KeyWalk::next(std::string_view& key, std::uint64_t& id, Pacer& pacer) {
  if (root_pending_) {
    root_pending_ = false;
    if (at_.node.is_final()) return give(at_.node.final_output(), key, id, pacer);
  }
  try {
    while (levels_.ready(*reader_, at_)) {
      pacer.step();
      const unsigned i = at_.next++;
      std::uint64_t out = 0, target = 0, acc = 0;
      if (!at_.node.follow(i, out, target)) corrupt();
      if ((target != 0 && target >= at_.node.addr()) || __builtin_add_overflow(at_.out, out, &acc)) not_ranks();
      if (learn_rank_) {
        rank_ = acc;
        learn_rank_ = false;
      }
      if (acc != rank_) not_ranks();
      key_.resize(at_.depth);
      key_.push_back(static_cast<char>(at_.node.input(i)));
      if (target == 0) return give(acc, key, id, pacer);  // the empty final node: nothing lies below
      if (!levels_.down(*reader_, at_, target, acc)) corrupt();
      if (at_.node.is_final()) {
        std::uint64_t value;
        if (__builtin_add_overflow(acc, at_.node.final_output(), &value)) not_ranks();
        return give(value, key, id, pacer);
      }
      if (at_.node.len() == 0) throw IndexError::format(MSG_NO_KEY);
    }
  } catch (const fst::Error& e) {
    throw fst_error(e);
  }
  return false;
}

}  // namespace string_index

void StringIndex::batch_after(const std::optional<std::string>& after, std::size_t n, string_index::Batch& out,
                              const Pause& pause, std::size_t max_bytes) const {
  if (n == 0) return;
  const std::size_t count0 = out.size(), bytes0 = out.bytes();
  // Whether the batch has its keys: `n` of them, or `max_bytes` of key bytes.
  const auto full = [&] { return out.size() - count0 >= n || out.bytes() - bytes0 >= max_bytes; };
  Pacer pacer(pause);
  string_index::KeyWalk walk = after ? string_index::KeyWalk(*this, *after, pacer) : string_index::KeyWalk(*this);
  std::string_view key;
  std::uint64_t id;
  while (!full() && walk.next(key, id, pacer)) out.push(bytes_of(key), id);
}

// ---------------------------------------------------------------------------
// Dictionary matching.

const FirstChars* StringIndex::first_chars() const {
  try {
    return first_chars_->get(fst_);
  } catch (const fst::Error& e) {
    throw fst_error(e);
  }
}

std::vector<std::pair<std::string, std::uint64_t>> StringIndex::common_prefix(std::string_view query) const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for_each_common_prefix(query, [&](std::size_t len, std::uint64_t id) { out.emplace_back(query.substr(0, len), id); });
  return out;
}

std::optional<std::pair<std::string, std::uint64_t>> StringIndex::longest_prefix(std::string_view query) const {
  std::optional<std::pair<std::size_t, std::uint64_t>> last;
  for_each_common_prefix(query, [&](std::size_t len, std::uint64_t id) { last.emplace(len, id); });
  if (!last) return std::nullopt;
  return std::pair<std::string, std::uint64_t>(query.substr(0, last->first), last->second);
}

namespace {

// Texts of at most this many bytes are walked from every character.
constexpr std::size_t SHORT_TEXT = 256;

// The recent walks of one `occurrences` call, one for each pair of bytes a
// walk's text can begin with (hashed). The keys a text mentions share their
// leading bytes (paths their directories), so a walk whose text begins as a
// recent one's did goes on from that walk's state where the two texts part,
// and reports the keys before that point again, instead of stepping through
// the nodes they share: the state reached after some bytes depends on those
// bytes alone.
class WalkMemo {
 public:
  static constexpr std::size_t SLOTS = 64;
  static constexpr std::size_t DEPTH = 64;   // states kept of a walk
  static constexpr std::size_t REPORTS = 8;  // reports kept of a walk
  // A walk that reached fewer bytes past its start leaves the slot's walk there.
  static constexpr std::size_t WORTH = 6;
  // Text passed before the memo is made: a short text never pays for it.
  static constexpr std::size_t FROM = 2048;
  // Every WINDOW walks, unless the memo spared a byte's step a walk, the
  // text goes on without it for a stretch that doubles each time from IDLE
  // bytes (a text dense in short keys that share little, where recording
  // costs more than it spares).
  static constexpr std::size_t WINDOW = 256, IDLE = std::size_t{1} << 16;

  struct Report {
    std::size_t len;
    std::uint64_t id;
  };
  struct Walk {
    std::size_t at = 0;      // the text offset it started at
    std::size_t base = 0;    // the bytes its start consumed: its first state
    std::size_t depth = 0;   // its deepest state kept (0: none)
    std::size_t limit = 0;   // no deeper resumption: a report past it is missing
    std::uint64_t node[DEPTH], output[DEPTH];
    std::size_t reports = 0;
    Report report[REPORTS];

    void begin(std::size_t at_, std::size_t base_) {
      at = at_;
      base = base_;
      depth = 0;
      limit = DEPTH - 1;
      reports = 0;
    }
    void visit(std::size_t pos, std::uint64_t n, std::uint64_t out) {
      if (pos >= DEPTH) return;
      node[pos] = n;
      output[pos] = out;
    }
    void reported(std::size_t len, std::uint64_t id) {
      if (reports < REPORTS) {
        report[reports++] = {len, id};
      } else if (len < limit) {
        limit = len;  // past here a report is missing
      }
    }
  };

  // The states are left unset (no walk is there yet): 78 KiB zeroed would
  // cost a call over a short text more than its walks.
  WalkMemo() : walks_(new Walk[SLOTS + 1]) {
    for (std::size_t i = 0; i < SLOTS; ++i) slot_[i] = static_cast<std::uint8_t>(i);
  }

  // The first text offset at which the memo is wanted again (the caller
  // asks begin() nothing before).
  std::size_t wanted_from() const noexcept { return wanted_from_; }

  // The walk at text offset `at` (s[at + 1] exists) whose start consumed
  // `base` bytes: the walk it records into, and the depth it can resume at
  // (0 when no recent walk helps: it then starts afresh). On a resumption
  // the recent walk is taken over in place, its states and reports up to
  // there being this walk's own.
  std::pair<Walk*, std::size_t> begin(const unsigned char* s, std::size_t n, std::size_t at, std::size_t base) {
    if (++window_ == WINDOW) {
      if (spared_ < WINDOW) {
        wanted_from_ = at + idle_;
        idle_ = std::min(idle_ * 2, std::size_t{1} << 40);
      } else {
        idle_ = IDLE;
      }
      window_ = spared_ = 0;
    }
    bucket_ = (s[at] * 31u + s[at + 1]) % SLOTS;
    Walk& old = walks_[slot_[bucket_]];
    in_place_ = false;
    if (old.depth > base && old.base == base) {
      const std::size_t m = common(s + at, s + old.at, std::min(std::min(old.depth, old.limit), n - at));
      if (m > base) {
        std::size_t r = 0;
        while (r < old.reports && old.report[r].len < m) ++r;
        old.at = at;
        old.limit = DEPTH - 1;  // every report below m is kept
        old.reports = r;
        in_place_ = true;
        spared_ += m - base;
        current_ = &old;
        return {&old, m};
      }
    }
    Walk& w = walks_[scratch_];
    w.begin(at, base);
    current_ = &w;
    return {&w, 0};
  }
  // The walk is over, having reached `reached` bytes (the last state it
  // visited): a fresh one takes its bucket's place when it went far enough
  // to be worth resuming.
  void end(std::size_t reached) {
    current_->depth = std::min(reached, DEPTH - 1);
    if (in_place_ || reached < current_->base + WORTH) return;
    std::swap(slot_[bucket_], scratch_);
  }

 private:
  // The length of the common prefix of a and b, at most `limit`.
  static std::size_t common(const unsigned char* a, const unsigned char* b, std::size_t limit) {
    std::size_t i = 0;
    for (; i + 8 <= limit; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
    }
    while (i < limit && a[i] == b[i]) ++i;
    return i;
  }

  std::unique_ptr<Walk[]> walks_;
  std::array<std::uint8_t, SLOTS> slot_{};  // each bucket's walk in walks_
  std::uint8_t scratch_ = SLOTS;
  std::size_t bucket_ = 0;
  bool in_place_ = false;
  Walk* current_ = nullptr;  // the walk begin() gave out
  std::size_t window_ = 0, spared_ = 0;  // walks and bytes spared in this window
  std::size_t wanted_from_ = 0;
  std::size_t idle_ = IDLE;  // the next stretch without
};

}  // namespace

std::vector<string_index::Occurrence> StringIndex::occurrences(std::string_view text, const Pause& pause) const {
  std::vector<string_index::Occurrence> out;
  Pacer pacer(pause);
  const FirstChars* table = first_chars();
  // Without the table every position is walked.
  static const LeadBytes every = LeadBytes::all();
  const LeadBytes& leads = table ? table->leads() : every;
  const std::span<const unsigned char> all = bytes_of(text);
  const unsigned char* const s = all.data();
  const std::size_t n = all.size();
  if (n <= SHORT_TEXT) {
    // A short text is walked from every character, its index counted as it
    // goes: finding the starts first spares too little there.
    std::uint64_t k = 0;
    for (std::size_t p = 0; p < n; ++k) {
      const std::span<const unsigned char> rest = all.subspan(p);
      if (const auto start = fst_walk::start_of(table, root_, rest)) {
        std::size_t counted = 0;  // bytes of rest already counted
        std::uint64_t chars = 0;
        pacer.step(fst_walk::walk(reader_, rest, *start, 1, [&](std::size_t len, std::uint64_t id) {
          for (; counted < len; ++counted) chars += utf8::is_continuation(rest[counted]) ? 0 : 1;
          out.push_back({k, k + chars, id});
        }));
      } else {
        pacer.step();
      }
      ++p;
      while (p < n && utf8::is_continuation(s[p])) ++p;
    }
    return out;
  }
  // The character index k of the start at byte `at`, counted on from the
  // last start that reported: every start is a character of its own, the
  // first one even if it is a continuation byte.
  std::size_t at = 0;
  std::uint64_t k = 0;
  std::optional<WalkMemo> memo;
  std::size_t memo_from = WalkMemo::FROM;  // the text offset the memo is next wanted at
  // A start is the first byte and every byte after it that is not a
  // continuation byte (no lead byte is one).
  for (std::size_t p = 0; p < n;) {
    if (p > 0) {
      // Passed over in pieces, so that a long stretch without a start still pauses.
      const std::size_t to = std::min(n, p + Pacer::EVERY);
      const std::size_t q = leads.next(s, p, to);
      pacer.step(q - p);
      p = q;
      if (p == to) continue;
    }
    const std::span<const unsigned char> rest = all.subspan(p);
    if (auto start = fst_walk::start_of(table, root_, rest)) {
      std::size_t counted = 0;  // bytes of rest already counted
      std::uint64_t chars = 0;
      const auto found = [&](std::size_t len, std::uint64_t id) __attribute__((always_inline)) {
        if (at < p) {
          k += 1 + text_scan::non_continuation(s, at + 1, p);
          at = p;
        }
        for (; counted < len; ++counted) chars += utf8::is_continuation(rest[counted]) ? 0 : 1;
        out.push_back({k, k + chars, id});
      };
      std::size_t reached;
      if (p >= memo_from && start->pos > 0 && p + 1 < n) {
        if (!memo) memo.emplace();
        const auto [walk, resume] = memo->begin(s, n, p, start->pos);
        if (resume > 0) {
          for (std::size_t r = 0; r < walk->reports; ++r) found(walk->report[r].len, walk->report[r].id);
          *start = {walk->node[resume], walk->output[resume], resume};
        }
        reached = fst_walk::walk(
            reader_, rest, *start, 1,
            [&](std::size_t len, std::uint64_t id) {
              found(len, id);
              walk->reported(len, id);
            },
            [&](std::size_t pos, std::uint64_t node, std::uint64_t output) { walk->visit(pos, node, output); });
        memo->end(reached);
        memo_from = memo->wanted_from();
      } else {
        reached = fst_walk::walk(reader_, rest, *start, 1, found);
      }
      pacer.step(reached);
    } else {
      pacer.step();
    }
    // The next character: past this byte and its continuation bytes.
    ++p;
    while (p < n && utf8::is_continuation(s[p])) ++p;
  }
  return out;
}

}  // namespace quorvale
