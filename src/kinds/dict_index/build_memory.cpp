// The in-memory build: validates the block size, orders the keys without
// repeats, offers them to the character code, trains the tables, encodes
// whole shards on workers and appends them in shard order into the index.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include "dict_index/layout.hpp"
#include "dict_index/build_internal.hpp"
#include "huge_pages.hpp"
#include "string_sort.hpp"

namespace quorvale {

using dict_index::Layout;
namespace dict_index {

namespace {

// Bits needed to write v, 0 for 0: 5 gives 3, 64 gives 7.
unsigned bit_length(std::uint64_t v) noexcept { return v == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(v)); }

// Floor square root: the double estimate is corrected down, then up, so rounding in either
// direction is undone; capping at 0xFFFFFFFF keeps (s + 1) * (s + 1) inside 64 bits. For example,
// 1000 gives 31 and 1024 gives 32.
std::uint64_t isqrt(std::uint64_t v) noexcept {
  constexpr std::uint64_t MAX = 0xFFFFFFFF;
  std::uint64_t s = std::min<std::uint64_t>(MAX, static_cast<std::uint64_t>(std::sqrt(static_cast<double>(v))));
  while (s * s > v) --s;
  while (s < MAX && (s + 1) * (s + 1) <= v) ++s;
  return s;
}

}  // namespace

void check_block(std::uint64_t block) {
  // The subtraction is unsigned, so a block of 0 wraps to the largest value and is refused
  // together with every block above MAX_BLOCK.
  if (block - 1 >= MAX_BLOCK) throw IndexError::format(MSG_BLOCK_RANGE);
}

// Picks the microblock size: below a root of 32 it takes the first divisor from max(root, 16) to
// 31. Otherwise it takes the largest divisor from 32 down to 3, then 2, and failing those the
// block itself. Traced: 100 gives 20, 1024 gives 32, 7 gives 7, 37 gives 37, 1 gives 1.
std::uint64_t micro_for(std::uint64_t block) noexcept {
  const std::uint64_t s = isqrt(block);
  if (s < 32)
    for (std::uint64_t i = std::max<std::uint64_t>(s, 16); i <= 31; ++i)
      if (block % i == 0) return i;
  for (std::uint64_t d = 32; d >= 3; --d)
    if (block % d == 0) return d;
  return block % 2 == 0 ? 2 : block;
}

PartCut cut_parts(std::uint64_t n, std::uint64_t block, std::size_t threads) noexcept {
  const std::uint64_t shard = shard_blocks(block);
  // Blocks per worker, rounded up; a zero thread count is read as one.
  const std::uint64_t share = ceil_div(ceil_div(n, block), threads == 0 ? 1 : threads);
  PartCut cut;
  // Rounded up to whole shards so no shard is split between parts. Example: n 1,000,000, block 64
  // (1,024-block shards), 4 threads: 15,625 blocks, share 3,907, 4 shards, kpp 262,144, 4 parts.
  // With n 0, kpp is 1 and parts 0.
  cut.kpp = std::max<std::uint64_t>(1, block * shard * ceil_div(share, shard));
  cut.parts = ceil_div(n, cut.kpp);
  return cut;
}

bool dedup_ascending(std::vector<Key>& keys) {
  if (keys.empty()) return true;
  // w indexes the last distinct key kept; keys[0] is always kept.
  std::size_t w = 0;
  for (std::size_t r = 1; r < keys.size(); ++r) {
    const int order = keys[r].compare(keys[w]);
    if (order == 0) continue;
    if (order < 0) return false;
    // Swapping, not assigning, keeps every key in the vector, so a later descent returns false
    // over a permutation of all the input. Example: [a, a, b] becomes [a, b, a], then is cut to
    // [a, b].
    std::swap(keys[++w], keys[r]);
  }
  keys.resize(w + 1);
  return true;
}

Offsets packed_offsets(std::span<const std::uint64_t> values) {
  std::uint64_t widest = 0;
  // Each chunk's span is measured from its first value to its last, which is its widest difference
  // while the values ascend; with no values the width is 0.
  for (std::size_t lo = 0; lo < values.size(); lo += 64) {
    const std::size_t last = std::min(values.size(), lo + 64) - 1;
    widest = std::max(widest, values[last] - values[lo]);
  }
  const unsigned width = bit_length(widest);
  offsets::Sampled packed = offsets::pack(values, width);
  Offsets o;
  o.samples = blob::SharedBytes::from_owned(std::move(packed.samples));
  o.bits = blob::SharedBytes::from_owned(std::move(packed.packed));
  o.width = width;
  o.shift = offsets::SAMPLE_SHIFT;
  return o;
}

Packed micro_offsets(std::span<const std::uint64_t> run_starts, std::span<const std::uint64_t> block_starts,
                     std::uint64_t J) {
  Packed p;
  if (J <= 1) return p;
  // Run starts become block-relative: start i belongs to block i / J.
  std::vector<std::uint64_t> relative(run_starts.size());
  std::uint64_t widest = 0;
  // Assumes exactly J run starts per block, in block order, with block_starts already index-wide.
  for (std::size_t i = 0; i < relative.size(); ++i) {
    relative[i] = run_starts[i] - block_starts[i / J];
    widest = std::max(widest, relative[i]);
  }
  p.width = bit_length(widest);
  p.bits = blob::SharedBytes::from_owned(offsets::packed_pack(relative, p.width));
  return p;
}

}  // namespace dict_index

using namespace dict_index;

namespace {

// Gives the pages of a build's own key views back to the system as the
// encoding is done with them, so that the views and the block data do not
// peak together; their views are never read again.
class ReleasedViews {
 public:
  // Covers the views' own bytes; a call with done releases the bytes of the first done views.
  explicit ReleasedViews(std::span<const Key> keys) : pages_(keys.data(), keys.size_bytes()) {}
  void operator()(std::uint64_t done) { pages_(done * sizeof(Key)); }

 private:
  ReleasedPages pages_;
};

}  // namespace

Layout Layout::build_with_block(std::vector<Key> keys, std::uint64_t block, const BuildContext& context) {
  check_block(block);
  const StopProbe& stop = context.stop;
  // Input already ascending (repeats allowed) skips the sort; otherwise sort_distinct orders and
  // deduplicates.
  if (!dedup_ascending(keys)) sort_distinct(keys, context);
  stop_if(stop);
  const std::uint64_t micro = micro_for(block);
  const std::uint64_t n = keys.size();
  // The shards' own context: as many workers as there are blocks for.
  const BuildContext shards(stop, on_this_thread, threads_for(n, block, context.workers()));
  // Spelled keys take their own road and never reach the release of views below.
  if (auto code = choose_code(keys, shards.threads, stop)) {
    stop_if(stop);
    return from_coded(std::move(keys), block, micro, std::move(*code), shards);
  }
  stop_if(stop);
  // The views are this build's own: their pages go as the shards are written.
  ReleasedViews release(keys);
  // Runs after each committed shard with the count of keys encoded so far; views below that count
  // are never read again.
  const auto done = [&](std::uint64_t k) {
    release(k);
    stop_if(stop);
  };
  return from_sorted_as(keys, block, micro, n, done, shards);
}

Layout Layout::build_with_block(std::span<const std::string> keys, std::uint64_t block, const BuildContext& context) {
  // Checked here too so a bad block fails before any views are made.
  check_block(block);
  std::vector<Key> views(keys.begin(), keys.end());
  return build_with_block(std::move(views), block, context);
}

Layout Layout::from_sorted_as(std::span<const Key> keys, std::uint64_t block, std::uint64_t micro,
                                    std::uint64_t total, const KeysDone& done, const BuildContext& context) {
  const StopProbe& stop = context.stop;
  // Training and mining use at most 21 workers whatever the context allows.
  const std::size_t t = std::min<std::size_t>(context.workers(), 21);
  std::vector<fsst::Table> tables;
  Phrases phrases;
  {
    // The pieces live only in this scope, so their memory is gone before encoding starts. They
    // sample every key only when total differs from the keys' count.
    const Pieces pieces = build_pieces(keys, block, micro, total != keys.size());
    stop_if(stop);
    const BuildContext trainers(stop, on_this_thread, t);
    tables = train_shards(pieces, trainers);
    phrases = mine_phrases(pieces, tables, total, trainers);
  }
  stop_if(stop);
  // With no callback but a live probe, a callback that only asks the probe is put in, so each
  // committed shard still checks for a stop.
  if (done || !stop) return from_vocabulary(keys, block, micro, tables, phrases, done, context);
  return from_vocabulary(keys, block, micro, tables, phrases, [&](std::uint64_t) { stop_if(stop); }, context);
}

// Every shard is encoded on a worker and appended, in shard order, to one
// block data table that grows without copying; the shards waiting to be
// appended are few, so the build holds about the blob beside the keys.
Layout Layout::from_vocabulary(std::span<const Key> keys, std::uint64_t block, std::uint64_t micro,
                                     std::span<const fsst::Table> tables, const Phrases& phrases,
                                     const KeysDone& done, const BuildContext& context) {
  const StopProbe& stop = context.stop;
  const std::size_t threads = context.workers();
  if (tables.empty()) panic("index out of bounds: a build has at least one table");
  const std::uint64_t n = keys.size();
  const std::uint64_t shard = shard_blocks(block);
  // K is the number of keys in a full shard: for block 64, 1,024 × 64 = 65,536.
  const Shape shape = Shape::of(n, block, micro, shard);
  const std::uint64_t y = shape.blocks;
  const std::uint64_t K = shard * block;
  const std::uint64_t shards = ceil_div(n, K);

  // The heads, before any view may go.
  std::uint64_t head_bytes = 0;
  // The heads are each block's first key. They are copied out first because done may release the
  // views while shards are committed.
  for (std::uint64_t b = 0; b < y; ++b) head_bytes += keys[b * block].size();
  Pages<unsigned char> heads = Pages<unsigned char>::allocate(static_cast<std::size_t>(head_bytes));
  std::vector<std::uint64_t> head_ends;
  head_ends.reserve(static_cast<std::size_t>(y));
  std::uint64_t at = 0;
  for (std::uint64_t b = 0; b < y; ++b) {
    const ByteSpan head = as_span(keys[b * block]);
    if (!head.empty()) std::memcpy(heads.data() + at, head.data(), head.size());
    at += head.size();
    head_ends.push_back(at);
  }

  // The shards' block data grows without copying; a build of one shard,
  // whose data is all there is at its first append, takes it as it is, not
  // the mapped pages a growing table starts with.
  GrowingPages<unsigned char> data;
  blob::SharedBytes one_shard;
  std::uint64_t data_len = 0;
  std::vector<std::uint64_t> block_starts, run_starts;
  block_starts.reserve(static_cast<std::size_t>(y));
  run_starts.reserve(static_cast<std::size_t>(y * shape.J));
  std::vector<CodePair> codes;
  std::vector<Codec> codecs;
  codes.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(shards, 1)));
  codecs.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(shards, 1)));
  // At least one worker, and no more than there are shards.
  const std::size_t workers =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(threads, 1, std::max<std::uint64_t>(shards, 1)));
  std::vector<ShardWork> work(workers);
  // One output per ring slot, so at most that many encoded shards wait for their turn.
  std::vector<ShardOut> outs(ordered_window(workers));
  encode_in_order(
      static_cast<std::size_t>(shards), workers,
      [&](std::size_t s, std::size_t worker, std::size_t slot) {
        const std::uint64_t lo = s * K;
        // A shard past the last table reuses the last table.
        encode_shard(keys.subspan(lo, std::min(K, n - lo)), block, micro,
                     tables[std::min<std::size_t>(tables.size() - 1, s)], phrases, work[worker], outs[slot], stop);
      },
      [&](std::size_t s, std::size_t slot) {
        ShardOut& out = outs[slot];
        // Shard-relative offsets are shifted by the bytes already appended, making them
        // index-wide.
        for (std::uint64_t b : out.block_starts) block_starts.push_back(data_len + b);
        for (std::uint64_t r : out.run_starts) run_starts.push_back(data_len + r);
        if (shards == 1) {
          // The one shard just built, copied at memory speed.
          if (!out.data.empty()) one_shard = blob::SharedBytes::from_owned(std::span<const unsigned char>(out.data), no_pause);
        } else {
          // Growth at least doubles and starts at 1 MiB, so appends copy into place without
          // repeated small grows.
          if (data_len + out.data.size() > data.size())
            data.grow(std::max<std::size_t>({data_len + out.data.size(), 2 * data.size(), std::size_t{1} << 20}));
          if (!out.data.empty()) std::memcpy(data.data() + data_len, out.data.data(), out.data.size());
        }
        data_len += out.data.size();
        codes.push_back(std::move(out.codes));
        codecs.push_back(std::move(out.codec));
        // The count is capped at n: with K 65,536 and n 100,000, shard 1 reports 100,000.
        if (done) done(std::min(n, (s + 1) * K));
      });
  // Worker buffers are freed before the index is assembled, so they do not peak with it.
  work = {};
  outs = {};

  // With no keys there are no shards. One default code pair and a symbol codec over the first
  // table still give the index one codec to store.
  if (codecs.empty()) {
    codes.emplace_back();
    std::get<Codec::Symbols>(codecs.emplace_back().v).table = tables[0];  // the first alternative
  }

  Layout d;
  d.n = n;
  d.block = block;
  d.micro = micro;
  d.J = shape.J;
  d.shard = shard;
  d.phrases = kept_phrases(codecs, phrases);
  d.heads = blob::SharedBytes::from_pages(std::move(heads));
  d.head_ends = packed_offsets(head_ends);
  d.block_offsets = packed_offsets(block_starts);
  // One shard's data came whole from its single commit; several shards' data is the grown table
  // cut to the bytes written.
  d.block_data = shards == 1 ? std::move(one_shard)
                              : blob::SharedBytes::from_growing(std::move(data), static_cast<std::size_t>(data_len));
  d.micro_offsets = dict_index::micro_offsets(run_starts, block_starts, shape.J);
  d.codecs = std::move(codecs);
  d.codes = std::move(codes);
  // The heads' common prefix is computed only when there is at least one block.
  d.head_prefix = y == 0 ? 0 : common_head(d.heads.bytes(), d.head_ends, y);
  d.derived = std::make_unique<Derived>(y);
  return d;
}

namespace dict_index {

std::shared_ptr<const Vocabulary> train_vocabulary(std::span<const Key> keys, std::uint64_t block,
                                                   std::uint64_t micro, std::uint64_t total,
                                                   const BuildContext& context) {
  auto v = std::make_shared<Vocabulary>();
  // Pieces here cover every key, and the tables and phrases are shared so several builds can reuse
  // them.
  const Pieces pieces = build_pieces(keys, block, micro, true);
  v->tables = train_shards(pieces, context);
  v->phrases = mine_phrases(pieces, v->tables, total, context);
  return v;
}

DictIndex build_with_vocabulary(std::span<const Key> keys, std::uint64_t block, std::uint64_t micro,
                                const Vocabulary& vocabulary, const BuildContext& context) {
  // Each committed shard asks the probe; no views are released, since the caller owns the keys.
  return DictIndex(Layout::from_vocabulary(keys, block, micro, vocabulary.tables, vocabulary.phrases,
                                           [&](std::uint64_t) { stop_if(context.stop); }, context));
}

DictIndex build_with_phrases(std::span<const Key> keys, std::uint64_t block, const Vocabulary& vocabulary,
                             const BuildContext& context) {
  check_block(block);
  const StopProbe& stop = context.stop;
  const std::uint64_t micro = micro_for(block);
  const std::size_t threads = threads_for(keys.size(), block, context.workers());
  // Tables are trained afresh from these keys' sampled pieces; only the vocabulary's phrases are
  // reused. Training is capped at 21 workers, and encoding uses the threads_for count.
  std::vector<fsst::Table> tables =
      train_shards(build_pieces(keys, block, micro, false),
                   context.with_runner(on_this_thread).with_threads(std::min<std::size_t>(threads, 21)));
  return DictIndex(Layout::from_vocabulary(keys, block, micro, tables, vocabulary.phrases,
                                           [&](std::uint64_t) { stop_if(stop); },
                                           context.with_runner(on_this_thread).with_threads(threads)));
}

}  // namespace dict_index

}  // namespace quorvale
