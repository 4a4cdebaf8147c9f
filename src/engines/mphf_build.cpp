// Sortedness check, grouped source, level build, tail and the build driver.
#include "mphf_build.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVALE_TAIL_WIDE 1
#endif

namespace quorvale::mphf_build {

// ---------------------------------------------------------------------------
// Sortedness.

bool is_sorted(std::span<const std::uint64_t> hashes, std::uint64_t threads) {
  const std::size_t n = hashes.size();
  const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
  const std::uint64_t L = (n + t - 1) / t;
  if (threads >= 2 && L >= (std::uint64_t{1} << 20)) {
    const std::size_t pieces = static_cast<std::size_t>((n + L - 1) / L);
    std::vector<unsigned char> ok(pieces, 0);
    parallel_claims(pieces, pieces, [&](std::size_t i) {
      std::size_t lo = i * L, hi = std::min<std::size_t>(lo + L, n);
      if (i > 0 && hashes[lo - 1] > hashes[lo]) return;
      for (std::size_t j = lo + 1; j < hi; ++j)
        if (hashes[j - 1] > hashes[j]) return;
      ok[i] = 1;
    });
    return std::all_of(ok.begin(), ok.end(), [](unsigned char v) { return v != 0; });
  }
  for (std::size_t j = 1; j < n; ++j)
    if (hashes[j - 1] > hashes[j]) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Grouped source of an unsorted level-0 slice.

Grouped::Grouped(std::span<const std::uint64_t> keys, const ChunkPlan& plan, std::uint64_t threads)
    : keys_(keys), buckets_(plan.buckets) {
  const std::size_t C = plan.chunks();
  const std::uint64_t B = plan.buckets;
  const std::size_t n = keys.size();
  table_shift_ = 16;
  for (std::size_t i = 1; i < C; ++i)
    table_shift_ = std::min<std::uint32_t>(table_shift_, static_cast<std::uint32_t>(std::countr_zero(plan.boundaries[i])));
  const std::uint64_t step = std::uint64_t{1} << table_shift_;
  table_.resize(static_cast<std::size_t>((B + step - 1) / step));
  {
    std::size_t c = 0;
    for (std::size_t q = 0; q < table_.size(); ++q) {
      while (c + 1 < C && plan.boundaries[c + 1] <= q * step) ++c;
      table_[q] = static_cast<std::uint32_t>(c);
    }
  }
  const std::size_t G = std::min<std::size_t>(C, 4);
  group_codes_.resize(C);
  for (std::size_t i = 0; i < C; ++i)
    group_codes_[i] = static_cast<std::uint8_t>((static_cast<unsigned __int128>(plan.boundaries[i]) * G) / B);
  group_starts_.resize(G + 1);
  for (std::size_t g = 0; g <= G; ++g)
    group_starts_[g] = static_cast<std::size_t>(
        std::lower_bound(group_codes_.begin(), group_codes_.end(), static_cast<std::uint8_t>(g)) - group_codes_.begin());
  group_starts_[G] = C;

  const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
  threads_ = static_cast<std::size_t>(t);
  std::uint64_t per = (n + t - 1) / t;
  per = (per + 31) / 32 * 32;
  slice_len_ = static_cast<std::size_t>(std::max<std::uint64_t>(per, 65536));
  slices_ = (n + slice_len_ - 1) / slice_len_;
  if (C > 1) code_words_ = Pages<std::uint64_t>::allocate((n + 31) / 32);

  counts_.assign(slices_, std::vector<std::uint32_t>(C, 0));
  parallel_claims(slices_, threads_, [&](std::size_t s) {
    std::vector<std::uint32_t>& counts = counts_[s];
    const std::size_t lo = s * slice_len_, hi = std::min(lo + slice_len_, n);
    for (std::size_t b = lo; b < hi; b += 32) {
      std::uint64_t word = 0;
      const std::size_t e = std::min(b + 32, hi);
      for (std::size_t i = b; i < e; ++i) {
        std::uint32_t c = table_[range(keys_[i], B) >> table_shift_];
        ++counts[c];
        word |= std::uint64_t{group_codes_[c]} << (2 * (i - b));
      }
      if (C > 1) code_words_[b / 32] = word;
    }
  });

  std::uint64_t biggest = 0;
  for (std::size_t g = 0; g < G; ++g) {
    std::uint64_t size = 0;
    for (std::size_t c = group_starts_[g]; c < group_starts_[g + 1]; ++c)
      for (std::size_t s = 0; s < slices_; ++s) size += counts_[s][c];
    biggest = std::max(biggest, size);
  }
  for (std::size_t c = 0; c < C; ++c) {
    std::uint64_t size = 0;
    for (std::size_t s = 0; s < slices_; ++s) size += counts_[s][c];
    largest_chunk_ = std::max(largest_chunk_, size);
  }
  group_buffer_ = Pages<std::uint64_t>::allocate(static_cast<std::size_t>(biggest));
  copy_group(0, chunk_offsets_);
  for (std::size_t i = static_cast<std::size_t>(chunk_offsets_.back()); i < group_buffer_.size(); ++i) group_buffer_[i] = 0;
  loaded_group_ = 0;
  next_chunk_ = 0;
}

void Grouped::copy_group(std::size_t g, std::vector<std::uint64_t>& offsets) {
  const std::size_t first = group_starts_[g], last = group_starts_[g + 1];
  const std::size_t chunks = last - first;
  offsets.assign(chunks + 1, 0);
  // Destination of slice s inside chunk first + j.
  std::vector<std::uint64_t> dest(slices_ * chunks);
  std::uint64_t offset = 0;
  for (std::size_t j = 0; j < chunks; ++j) {
    for (std::size_t s = 0; s < slices_; ++s) {
      dest[s * chunks + j] = offset;
      offset += counts_[s][first + j];
    }
    offsets[j + 1] = offset;
  }
  const std::size_t n = keys_.size();
  const bool coded = !code_words_.empty();
  std::uint64_t* buffer = group_buffer_.data();
  parallel_claims(slices_, threads_, [&](std::size_t s) {
    std::uint64_t* cursor = dest.data() + s * chunks;
    const std::size_t lo = s * slice_len_, hi = std::min(lo + slice_len_, n);
    auto put = [&](std::uint64_t key) {
      std::size_t c = table_[range(key, buckets_) >> table_shift_] - first;
      buffer[cursor[c]++] = key;
    };
    if (!coded) {
      for (std::size_t i = lo; i < hi; ++i) put(keys_[i]);
      return;
    }
    for (std::size_t b = lo; b < hi; b += 32) {
      std::uint64_t word = code_words_[b / 32];
      const std::size_t e = std::min(b + 32, hi);
      for (std::size_t i = b; i < e; ++i)
        if (((word >> (2 * (i - b))) & 3) == g) put(keys_[i]);
    }
  });
}

std::optional<Grouped::Claimed> Grouped::claim() {
  std::unique_lock<std::mutex> lock(claim_mutex_);
  if (next_chunk_ == group_codes_.size()) return std::nullopt;
  const std::size_t c = next_chunk_;
  const std::size_t g = group_codes_[c];
  if (g != loaded_group_) {
    std::unique_lock<std::shared_mutex> writer(buffer_lock_);
    std::vector<std::uint64_t> offsets;
    copy_group(g, offsets);
    chunk_offsets_ = std::move(offsets);
    loaded_group_ = g;
  }
  ++next_chunk_;
  const std::size_t j = c - group_starts_[g];
  std::shared_lock<std::shared_mutex> reader(buffer_lock_);
  std::span<const std::uint64_t> keys(group_buffer_.data() + chunk_offsets_[j],
                                      static_cast<std::size_t>(chunk_offsets_[j + 1] - chunk_offsets_[j]));
  return Claimed{c, keys, std::move(reader)};
}

// ---------------------------------------------------------------------------
// Bucket order of a further level.

void group_by_bucket(std::span<const std::uint64_t> keys, std::uint64_t k, std::uint64_t B,
                     std::span<const std::uint64_t> positions, std::span<std::uint64_t> out, std::uint64_t threads) {
  // Two stable passes: slices of the input scatter their hashes into bucket
  // ranges (ranges in order, slices in order within a range), then every range
  // scatters its own hashes into their buckets. A bucket keeps the input order.
  // Four ranges per worker keep the copies held at once near a quarter of out.
  const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
  const std::uint64_t r = std::max<std::uint64_t>((B + 4 * t - 1) / (4 * t), 4096);
  const std::size_t ranges = static_cast<std::size_t>((B + r - 1) / r);
  const std::size_t n = keys.size();
  const std::size_t slice = std::max<std::size_t>((n + t - 1) / t, 65536);
  const std::size_t slices = (n + slice - 1) / slice;
  std::vector<std::uint64_t> cursors(slices * ranges, 0);  // slice-major
  parallel_claims(slices, static_cast<std::size_t>(t), [&](std::size_t s) {
    std::uint64_t* counts = cursors.data() + s * ranges;
    for (std::size_t i = s * slice, e = std::min(n, i + slice); i < e; ++i) ++counts[range(level_hash(keys[i], k), B) / r];
  });
  for (std::size_t q = 0; q < ranges; ++q) {
    std::uint64_t at = positions[q * r];
    for (std::size_t s = 0; s < slices; ++s) {
      const std::uint64_t count = cursors[s * ranges + q];
      cursors[s * ranges + q] = at;
      at += count;
    }
  }
  parallel_claims(slices, static_cast<std::size_t>(t), [&](std::size_t s) {
    std::uint64_t* cursor = cursors.data() + s * ranges;
    for (std::size_t i = s * slice, e = std::min(n, i + slice); i < e; ++i) {
      const std::uint64_t x = level_hash(keys[i], k);
      out[cursor[range(x, B) / r]++] = x;
    }
  });
  parallel_claims(ranges, static_cast<std::size_t>(t), [&](std::size_t i) {
    const std::uint64_t lo = i * r, hi = std::min(lo + r, B);
    std::vector<std::uint64_t> cursor(positions.begin() + lo, positions.begin() + hi);
    std::vector<std::uint64_t> own(out.begin() + positions[lo], out.begin() + positions[hi]);
    for (std::uint64_t x : own) out[cursor[range(x, B) - lo]++] = x;
  });
}

// ---------------------------------------------------------------------------
// Level build.

namespace {

struct Piece {
  Map map;
  std::vector<std::uint32_t> gap_ends;
  std::vector<std::uint64_t> gap_keys;
  std::uint64_t base = 0;
};

struct PieceSlot {
  std::mutex mutex;
  std::optional<Piece> piece;
};

struct ListSlot {
  std::mutex mutex;
  std::optional<std::vector<std::uint64_t>> list;
};

struct LevelBuild {
  std::uint64_t n;
  Geometry g;
  ChunkPlan plan;
  std::size_t chunks;

  // Feed.
  KeyInput::Kind kind;
  std::span<const std::uint64_t> slice;
  std::vector<std::uint64_t> starts;
  std::atomic<std::size_t> claim_counter{0};
  std::mutex stream_mutex;
  KeyStream* stream = nullptr;
  std::optional<std::uint64_t> pending;
  std::size_t stream_next_chunk = 0;
  std::uint64_t pulled = 0;  // values taken from the stream
  bool exhausted = false;
  std::unique_ptr<Grouped> grouped;
  std::size_t key_hint = 0;
  const StopProbe* stop = nullptr;

  // Level cell.
  std::mutex level_mutex;
  Pages<std::uint8_t> seeds;
  Map level_map;

  std::unique_ptr<PieceSlot[]> pieces;
  std::unique_ptr<ListSlot[]> chunk_bumped;
  std::mutex out_mutex;
  std::size_t out_next = 0;
  std::vector<std::uint64_t> out;
  std::unique_ptr<ListSlot[]> gap_cells;
  std::mutex closing_mutex;
  std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint64_t>>> closing;
  std::unique_ptr<std::atomic<bool>[]> placed;
  std::unique_ptr<std::atomic<bool>[]> gap_claims;
  std::unique_ptr<std::atomic<std::uint32_t>[]> refs;

  std::uint64_t align(std::uint64_t slot) const noexcept { return slot & ~((std::uint64_t{64} << g.shift) - 1); }

  void write_seeds(std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(level_mutex);
    if (!bytes.empty()) std::memcpy(seeds.data() + at, bytes.data(), bytes.size());
  }

  void drain() {
    std::lock_guard<std::mutex> lock(out_mutex);
    while (out_next < chunks) {
      std::optional<std::vector<std::uint64_t>> list;
      {
        std::lock_guard<std::mutex> l(chunk_bumped[out_next].mutex);
        list = std::move(chunk_bumped[out_next].list);
        chunk_bumped[out_next].list.reset();
      }
      if (!list) break;
      out.insert(out.end(), list->begin(), list->end());
      ++out_next;
    }
  }

  void release_chunk(std::size_t c) {
    std::optional<Piece> piece;
    {
      std::lock_guard<std::mutex> lock(pieces[c].mutex);
      piece = std::move(pieces[c].piece);
      pieces[c].piece.reset();
    }
    if (!piece) panic("a chunk is released once, after it is placed");
    {
      std::lock_guard<std::mutex> lock(level_mutex);
      level_map.merge(piece->map, word_offset(piece->base, 0, g.shift));
    }
    if (c + 1 == chunks) {
      std::lock_guard<std::mutex> lock(closing_mutex);
      if (closing) panic("one chunk ends the level");
      closing.emplace(std::move(piece->gap_ends), std::move(piece->gap_keys));
    }
  }

  void gap_step(std::size_t gi) {
    const std::uint64_t B = plan.buckets;
    const std::uint64_t ge = plan.end(gi), gs = ge - plan.gap;
    const std::uint64_t gbase = align(first_slot(n, gs, B));
    Map gmap(g.window + first_slot(n, ge, B) - gbase, g.shift);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(ge - gs), 0);
    std::vector<std::uint64_t> bumped;
    {
      std::lock_guard<std::mutex> l0(pieces[gi].mutex);
      std::lock_guard<std::mutex> l1(pieces[gi + 1].mutex);
      if (!pieces[gi].piece || !pieces[gi + 1].piece) panic("done follows set");
      const Piece& left = *pieces[gi].piece;
      const Piece& right = *pieces[gi + 1].piece;
      gmap.merge(left.map, word_offset(left.base, gbase, g.shift));
      gmap.merge(right.map, word_offset(right.base, gbase, g.shift));
      BucketRun run{g, left.gap_keys, left.gap_ends};
      seed_run(run, buf.data(), static_cast<std::uint32_t>(buf.size()), gmap, gbase);
      bumped_keys(run, buf.data(), static_cast<std::uint32_t>(buf.size()), bumped);
    }
    write_seeds(gs, buf);
    {
      std::lock_guard<std::mutex> lock(gap_cells[gi].mutex);
      if (gap_cells[gi].list) panic("a gap is placed once");
      gap_cells[gi].list = std::move(bumped);
    }
    {
      std::lock_guard<std::mutex> lock(level_mutex);
      level_map.merge(gmap, word_offset(gbase, 0, g.shift));
    }
    if (refs[gi].fetch_sub(1, std::memory_order_acq_rel) == 1) release_chunk(gi);
    if (refs[gi + 1].fetch_sub(1, std::memory_order_acq_rel) == 1) release_chunk(gi + 1);
  }

  // Read chunk c's keys from the stream into buf (under the stream's mutex).
  bool claim_stream(std::size_t& c, std::vector<std::uint64_t>& buf) {
    std::lock_guard<std::mutex> lock(stream_mutex);
    if (stream_next_chunk >= chunks) return false;
    c = stream_next_chunk;
    buf.clear();
    const bool last = c + 1 == chunks;
    const std::uint64_t end = plan.end(c);
    for (;;) {
      std::uint64_t key;
      if (pending) {
        key = *pending;
      } else {
        // A runaway source is cut off one value past the promised count;
        // the caller reports the count mismatch.
        if (exhausted || pulled > n) break;
        if (!stream->next(key)) {
          exhausted = true;
          break;
        }
        ++pulled;
      }
      if (!last && range(key, plan.buckets) >= end) {
        pending = key;
        break;
      }
      pending.reset();
      buf.push_back(key);
    }
    ++stream_next_chunk;
    return true;
  }

  void worker(const FirstError& first) {
    const std::uint64_t B = plan.buckets;
    const std::uint64_t W = g.window;
    std::vector<std::uint32_t> ends(static_cast<std::size_t>(plan.largest + 2), 0);
    std::vector<std::uint64_t> buf;
    buf.reserve(key_hint);
    while (!first.failed()) {
      stop_if(*stop);
      std::size_t c = 0;
      std::span<const std::uint64_t> keys;
      std::uint64_t start = 0, end = 0, count = 0;
      if (kind == KeyInput::Kind::Sorted) {
        c = claim_counter.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks) return;
        keys = slice.subspan(starts[c], starts[c + 1] - starts[c]);
      } else if (kind == KeyInput::Kind::Stream) {
        if (!claim_stream(c, buf)) return;
        keys = buf;
      } else {
        std::optional<Grouped::Claimed> claimed = grouped->claim();
        if (!claimed) return;
        c = claimed->chunk;
        start = plan.boundaries[c];
        count = plan.end(c) - start;
        // Counting sort by bucket, stable: a bucket keeps the input order.
        std::fill(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(count + 2), 0);
        for (std::uint64_t key : claimed->keys) ++ends[range(key, B) - start + 2];
        for (std::uint64_t j = 2; j <= count; ++j) ends[j] += ends[j - 1];
        buf.resize(claimed->keys.size());
        for (std::uint64_t key : claimed->keys) buf[ends[range(key, B) - start + 1]++] = key;
        keys = buf;
      }
      start = plan.boundaries[c];
      end = plan.end(c);
      count = end - start;
      if (kind != KeyInput::Kind::Unsorted) {
        std::fill(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(count + 1), 0);
        bucket_ends(keys, B, start, std::span<std::uint32_t>(ends.data() + 1, static_cast<std::size_t>(count)));
      }

      // Place the chunk's own buckets against a private map.
      const std::uint64_t gs = end - plan.gap;
      const std::uint64_t own = gs - start;
      const std::uint64_t s0 = first_slot(n, start, B);
      const std::uint64_t base = align(s0);
      Map cmap(std::min(n, W + first_slot(n, gs, B)) - base, g.shift);
      std::vector<std::uint64_t> ramp;
      const std::uint64_t ramp_len = std::min(W, n - s0);
      for (std::uint64_t x = 0; x < ramp_len; ++x) {
        if (ramp_reserves(x, start, W)) {
          cmap.set(s0 + x - base);
          ramp.push_back(s0 + x - base);
        }
      }
      std::vector<std::uint8_t> seedbuf(static_cast<std::size_t>(own), 0);
      BucketRun run{g, keys, std::span<const std::uint32_t>(ends.data(), static_cast<std::size_t>(count + 1))};
      seed_run(run, seedbuf.data(), static_cast<std::uint32_t>(own), cmap, base);
      for (std::uint64_t k : ramp) cmap.clear(k);
      std::vector<std::uint64_t> bumped;
      bumped_keys(run, seedbuf.data(), static_cast<std::uint32_t>(own), bumped);
      Piece piece;
      piece.gap_keys.assign(keys.begin() + ends[own], keys.begin() + ends[count]);
      piece.gap_ends.resize(static_cast<std::size_t>(count - own + 1));
      for (std::uint64_t j = 0; j <= count - own; ++j) piece.gap_ends[j] = ends[own + j] - ends[own];
      piece.base = base;
      piece.map = std::move(cmap);

      write_seeds(start, seedbuf);
      {
        std::lock_guard<std::mutex> lock(chunk_bumped[c].mutex);
        chunk_bumped[c].list = std::move(bumped);
      }
      drain();
      {
        std::lock_guard<std::mutex> lock(pieces[c].mutex);
        pieces[c].piece = std::move(piece);
      }
      // Sequentially consistent, not release/acquire: two neighbours placed at
      // the same moment each store their own flag and then load the other's.
      // Under release/acquire both loads may still see false (the store of
      // each sits in its core's store buffer), and then no one seeds the gap.
      placed[c].store(true, std::memory_order_seq_cst);
      if (chunks == 1) release_chunk(c);
      for (std::size_t gi : {c - 1, c}) {  // c - 1 wraps for chunk 0 and is skipped
        if (gi >= chunks - 1) continue;
        if (placed[gi].load(std::memory_order_seq_cst) && placed[gi + 1].load(std::memory_order_seq_cst) &&
            !gap_claims[gi].exchange(true, std::memory_order_acq_rel))
          gap_step(gi);
      }
    }
  }
};

}  // namespace

BuiltLevel build_level(std::uint64_t n, const KeyInput& source, const BuildContext& context, bool level0) {
  const std::uint64_t threads = context.workers();
  const StopProbe& stop = context.stop;
  auto st = std::make_unique<LevelBuild>();
  LevelBuild& b = *st;
  b.stop = &stop;
  b.n = n;
  b.g = level_geometry(n);
  b.plan = chunk_plan(b.g, level0);
  b.chunks = b.plan.chunks();
  const std::uint64_t B = b.plan.buckets;
  const std::size_t C = b.chunks;
  b.kind = source.kind;
  if (source.kind == KeyInput::Kind::Sorted) {
    b.slice = source.slice;
    b.starts.resize(C + 1);
    for (std::size_t i = 0; i < C; ++i) {
      std::uint64_t first = b.plan.boundaries[i];
      b.starts[i] = static_cast<std::uint64_t>(
          std::partition_point(source.slice.begin(), source.slice.end(),
                               [&](std::uint64_t key) { return range(key, B) < first; }) -
          source.slice.begin());
    }
    b.starts[C] = source.slice.size();
  } else if (source.kind == KeyInput::Kind::Stream) {
    b.stream = source.stream;
    std::uint64_t e = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * b.plan.largest) / B);
    b.key_hint = static_cast<std::size_t>(e + 4 * static_cast<std::uint64_t>(std::sqrt(static_cast<double>(e))));
  } else {
    b.slice = source.slice;
    b.grouped = std::make_unique<Grouped>(source.slice, b.plan, threads);
    b.key_hint = static_cast<std::size_t>(b.grouped->largest_chunk_keys());
  }

  {
    // First touch of big tables in parallel: one worker builds the level map
    // while the others zero pieces of the seed bytes.
    constexpr std::size_t piece = std::size_t{1} << 22;
    const std::size_t pieces = static_cast<std::size_t>((B + piece - 1) / piece);
    b.seeds = Pages<std::uint8_t>::allocate(static_cast<std::size_t>(B));
    parallel_claims(pieces + 1, pieces > 1 ? static_cast<std::size_t>(threads) : 1, [&](std::size_t i) {
      if (i == 0) {
        b.level_map = Map(n, b.g.shift);
        return;
      }
      const std::size_t at = (i - 1) * piece;
      std::memset(b.seeds.data() + at, 0, std::min<std::size_t>(piece, static_cast<std::size_t>(B) - at));
    });
  }
  b.pieces = std::make_unique<PieceSlot[]>(C);
  b.chunk_bumped = std::make_unique<ListSlot[]>(C);
  b.gap_cells = std::make_unique<ListSlot[]>(C - 1);
  b.placed = std::make_unique<std::atomic<bool>[]>(C);
  b.gap_claims = std::make_unique<std::atomic<bool>[]>(C);
  b.refs = std::make_unique<std::atomic<std::uint32_t>[]>(C);
  for (std::size_t i = 0; i < C; ++i) {
    b.placed[i].store(false);
    b.gap_claims[i].store(false);
    b.refs[i].store(static_cast<std::uint32_t>((i > 0) + (i + 1 < C)));
  }
  b.out.reserve(static_cast<std::size_t>(n / 32));

  const std::size_t workers = static_cast<std::size_t>(std::clamp<std::uint64_t>(threads, 1, C));
  // A worker that cannot be started is simply missing: the others claim its
  // chunks, and the bytes do not depend on the worker count. One worker is
  // the calling thread: a level of one chunk (up to a few thousand keys) is
  // over sooner than a thread starts and joins.
  if (workers == 1) {
    const FirstError none;
    b.worker(none);
  } else {
    run_workers(workers, [&](std::size_t, const FirstError& first) { b.worker(first); });
  }

  BuiltLevel out;
  out.keys_seen = source.kind == KeyInput::Kind::Stream ? b.pulled : source.slice.size();
  if (!b.closing) panic("the last chunk ends the level");
  if (b.out_next != C) panic("every chunk was placed");
  out.bumped = std::move(b.out);
  for (std::size_t i = 0; i + 1 < C; ++i) {
    if (!b.gap_cells[i].list) panic("every gap was placed");
    out.bumped.insert(out.bumped.end(), b.gap_cells[i].list->begin(), b.gap_cells[i].list->end());
  }
  const std::uint64_t gap = b.plan.gap;
  BucketRun run{b.g, b.closing->second, b.closing->first};
  seed_run(run, b.seeds.data() + (B - gap), static_cast<std::uint32_t>(gap), b.level_map, 0);
  bumped_keys(run, b.seeds.data() + (B - gap), static_cast<std::uint32_t>(gap), out.bumped);

  out.map = std::move(b.level_map);
  out.level.seeds = std::move(b.seeds);
  out.level.slots = n;
  out.level.buckets = B;
  out.level.window = b.g.window;
  out.level.shift = b.g.shift;
  out.level.mode_bits = 2;
  return out;
}

// ---------------------------------------------------------------------------
// Holes of level 0, listed in parallel.

namespace {

// The free slots below n of columns [c0, c1) of map, in increasing order:
// counted when out is null, written to out otherwise. Same walk as Holes.
std::uint64_t column_holes(const Map& map, std::uint64_t n, std::uint64_t c0, std::uint64_t c1, std::uint32_t* out) {
  const std::uint64_t rows = std::uint64_t{1} << map.shift;
  const std::uint64_t* words = map.words.data();
  std::uint64_t found = 0;
  for (std::uint64_t c = c0; c < c1; ++c) {
    if (!out && ((c + 1) * 64 << map.shift) <= n) {
      for (std::uint64_t r = 0; r < rows; ++r) found += static_cast<std::uint64_t>(std::popcount(~words[r * map.stride + c]));
      continue;
    }
    std::uint64_t mask = 0;
    for (std::uint64_t r = 0; r < rows; ++r) mask |= ~words[r * map.stride + c];
    for (; mask != 0; mask &= mask - 1) {
      const std::uint64_t bit = static_cast<std::uint64_t>(std::countr_zero(mask));
      for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t k = ((c * 64 + bit) << map.shift) | r;
        if (k < n && !((words[r * map.stride + c] >> bit) & 1)) {
          if (out) out[found] = static_cast<std::uint32_t>(k);
          ++found;
        }
      }
    }
  }
  return found;
}

// Every free slot below n (n <= u32::MAX), increasing: the column ranges are
// counted, then each is written at its offset.
std::vector<std::uint32_t> list_holes(const Map& map, std::uint64_t n, std::uint64_t threads) {
  const std::uint64_t columns = n == 0 ? 0 : ((n - 1) >> map.shift >> 6) + 1;
  const std::uint64_t per = std::max<std::uint64_t>(65536 >> map.shift, 1);
  const std::size_t pieces = static_cast<std::size_t>((columns + per - 1) / per);
  std::vector<std::uint64_t> offsets(pieces + 1, 0);
  parallel_claims(pieces, static_cast<std::size_t>(threads), [&](std::size_t i) {
    offsets[i + 1] = column_holes(map, n, i * per, std::min(columns, (i + 1) * per), nullptr);
  });
  for (std::size_t i = 0; i < pieces; ++i) offsets[i + 1] += offsets[i];
  std::vector<std::uint32_t> holes(static_cast<std::size_t>(offsets[pieces]));
  parallel_claims(pieces, static_cast<std::size_t>(threads), [&](std::size_t i) {
    column_holes(map, n, i * per, std::min(columns, (i + 1) * per), holes.data() + offsets[i]);
  });
  return holes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tail.

unsigned tail_probe_portable(std::uint64_t t, std::uint64_t base, std::uint64_t m, const std::uint64_t* words,
                             std::uint64_t* slots) {
  unsigned free = 0;
  for (unsigned j = 0; j < TAIL_LANES; ++j) {
    const std::uint64_t s = range(splitmix64(t + (base + j) * PHI), m);
    slots[j] = s;
    free |= static_cast<unsigned>(((words[s >> 6] >> (s & 63)) & 1) ^ 1) << j;
  }
  return free;
}

namespace {

template <class Probe>
inline std::int32_t place_group(Probe probe, const std::uint64_t* ts, std::uint32_t size,
                                                       std::uint64_t m, std::uint64_t* words, std::uint64_t* lanes) {
  // Pilots are tried TAIL_LANES at a time: every key's slots for them, then
  // the first pilot whose slots are all free and distinct wins.
  for (std::uint64_t base = 0; base <= 0xffff; base += TAIL_LANES) {
    unsigned free = (1u << TAIL_LANES) - 1;
    for (std::uint32_t i = 0; i < size && free != 0; ++i) free &= probe(ts[i], base, m, words, lanes + i * TAIL_LANES);
    for (; free != 0; free &= free - 1) {
      const unsigned j = static_cast<unsigned>(std::countr_zero(free));
      bool distinct = true;
      for (std::uint32_t a = 1; a < size && distinct; ++a)
        for (std::uint32_t b = 0; b < a && distinct; ++b)
          distinct = lanes[a * TAIL_LANES + j] != lanes[b * TAIL_LANES + j];
      if (!distinct) continue;
      for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint64_t s = lanes[i * TAIL_LANES + j];
        words[s >> 6] |= std::uint64_t{1} << (s & 63);
      }
      return static_cast<std::int32_t>(base + j);
    }
  }
  return -1;
}

std::int32_t place_portable(const std::uint64_t* ts, std::uint32_t size, std::uint64_t m, std::uint64_t* words,
                            std::uint64_t* lanes) {
  return place_group(tail_probe_portable, ts, size, m, words, lanes);
}

// For a pilot whose every key's slot is free: the slots into lanes and,
// when they are distinct, set in the map (the pilot is taken).
inline bool take_if_distinct(const std::uint64_t* ts, std::uint32_t size, std::uint64_t m, std::uint64_t pilot,
                             std::uint64_t* words, std::uint64_t* lanes) {
  const std::uint64_t q = (pilot + 1) * PHI;
  for (std::uint32_t a = 0; a < size; ++a) {
    lanes[a] = range(fin(ts[a] + q), m);
    for (std::uint32_t b = 0; b < a; ++b)
      if (lanes[a] == lanes[b]) return false;
  }
  for (std::uint32_t a = 0; a < size; ++a) words[lanes[a] >> 6] |= std::uint64_t{1} << (lanes[a] & 63);
  return true;
}

// The placers that try pilots a block at a time: FIRST_BLOCK pilots, then
// twice as many each time up to BLOCK. The first block is short, since many
// groups place within a few pilots.
inline constexpr std::uint64_t FIRST_BLOCK = 32;
inline constexpr std::uint64_t BLOCK = 512;

// Whether slot s of the map is free, as 1 or 0: from the map's words, or
// from a byte a slot, which saves the shifts of every test where the map is
// small enough to copy for each group (a larger one costs more to copy than
// its tests save).
inline std::uint64_t free_bit(const std::uint64_t* words, std::uint64_t s) {
  return ((words[s >> 6] >> (s & 63)) & 1) ^ 1;
}

struct FreeInWords {
  const std::uint64_t* words;
  std::uint64_t operator()(std::uint64_t s) const { return free_bit(words, s); }
};

inline constexpr std::uint64_t BYTE_MAP_SLOTS = 1024;

struct FreeInBytes {
  std::uint8_t bytes[BYTE_MAP_SLOTS];
  FreeInBytes(const std::uint64_t* words, std::uint64_t m) {
    // Bit j of each byte of the free bits to byte j of eight: the byte
    // repeated, bit j kept in byte j, then the byte's top bit set by adding
    // 0x7f where it is not zero.
    for (std::uint64_t i = 0; i < (m + 7) / 8; ++i) {
      const std::uint64_t bits = (~words[i >> 3] >> (8 * (i & 7))) & 0xff;
      const std::uint64_t spread = ((bits * 0x0101010101010101ULL) & 0x8040201008040201ULL) + 0x7f7f7f7f7f7f7f7fULL;
      const std::uint64_t ones = (spread >> 7) & 0x0101010101010101ULL;
      for (unsigned j = 0; j < 8; ++j) bytes[8 * i + j] = static_cast<std::uint8_t>(ones >> (8 * j));
    }
  }
  std::uint64_t operator()(std::uint64_t s) const { return bytes[s]; }
};

// Keeps the pilots whose slot for the key with hash input t is free, of
// those from..from+count-1 (first_free) or of the count in `in` (next_free,
// which may keep them in place: out == in): every pilot is written and the
// end moved past it only when it stays, so that no branch waits on its
// slot. Returns how many stayed.
template <class Free>
inline std::size_t first_free(const Free& free, std::uint64_t t, std::uint64_t m, std::uint64_t from,
                              std::size_t count, std::uint32_t* out) {
  std::size_t kept = 0;
  std::uint64_t z = t + (from + 1) * PHI;
  for (std::size_t i = 0; i < count; ++i, z += PHI) {
    out[kept] = static_cast<std::uint32_t>(from + i);
    kept += free(range(fin(z), m));
  }
  return kept;
}

template <class Free>
inline std::size_t next_free(const Free& free, std::uint64_t t, std::uint64_t m, const std::uint32_t* in,
                             std::size_t count, std::uint32_t* out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out[kept] = in[i];
    kept += free(range(fin(t + (std::uint64_t{in[i]} + 1) * PHI), m));
  }
  return kept;
}

// The placer of a processor without the vector placers, trying pilots a
// block at a time as they do (see place_blocks): most pilots end at the
// first key's slot once the map fills up, so that one is found for a whole
// block, then each further key's for the pilots left, while more than a
// few are left; those few then take every other key one pilot at a time.
// (place_group finds every key's slot for sixteen pilots at a time, the
// most of them for pilots already lost: it took twice as long.)
template <class Free>
std::int32_t place_blocked_with(const Free& free, const std::uint64_t* ts, std::uint32_t size, std::uint64_t m,
                                std::uint64_t* words, std::uint64_t* lanes) {
  constexpr std::size_t FEW = 8;
  std::uint32_t left[BLOCK];
  for (std::uint64_t base = 0, len = FIRST_BLOCK; base <= 0xffff;
       base += len, len = std::min(std::min(BLOCK, 2 * len), 0x10000 - base)) {
    std::size_t kept = first_free(free, ts[0], m, base, static_cast<std::size_t>(len), left);
    std::uint32_t passed = 1;  // the keys whose slots are free for every pilot left
    for (; passed < size && kept > FEW; ++passed) kept = next_free(free, ts[passed], m, left, kept, left);
    for (std::size_t i = 0; i < kept; ++i) {
      const std::uint64_t q = (std::uint64_t{left[i]} + 1) * PHI;
      bool ok = true;
      for (std::uint32_t a = 0; a < size && ok; ++a) {
        lanes[a] = range(fin(ts[a] + q), m);
        ok = a < passed || free(lanes[a]);
        for (std::uint32_t b = 0; b < a && ok; ++b) ok = lanes[a] != lanes[b];
      }
      if (!ok) continue;
      for (std::uint32_t a = 0; a < size; ++a) words[lanes[a] >> 6] |= std::uint64_t{1} << (lanes[a] & 63);
      return static_cast<std::int32_t>(left[i]);
    }
  }
  return -1;
}

std::int32_t place_blocked(const std::uint64_t* ts, std::uint32_t size, std::uint64_t m, std::uint64_t* words,
                           std::uint64_t* lanes) {
  if (m <= BYTE_MAP_SLOTS) return place_blocked_with(FreeInBytes(words, m), ts, size, m, words, lanes);
  return place_blocked_with(FreeInWords{words}, ts, size, m, words, lanes);
}

}  // namespace

#ifdef QUORVALE_TAIL_WIDE
namespace {

// The splitmix64 finaliser of z over eight lanes, and the slot of each
// result in a map of m slots: the high word of z * m, which for m < 2^32 is
// (hi(z) * m + (lo(z) * m >> 32)) >> 32 without overflow, two 32-bit
// products. (Vector operators and zero-masked forms: the plain intrinsics
// start from an undefined register, which the compiler takes for unset.)
using Lanes = std::uint64_t __attribute__((vector_size(64)));

__attribute__((target("avx512f,avx512dq"))) inline Lanes slots_eight(Lanes z, __m512i m) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  const Lanes high = reinterpret_cast<Lanes>(_mm512_maskz_mul_epu32(0xff, reinterpret_cast<__m512i>(z >> 32), m));
  const Lanes low = reinterpret_cast<Lanes>(_mm512_maskz_mul_epu32(0xff, reinterpret_cast<__m512i>(z), m)) >> 32;
  return (high + low) >> 32;
}

// A map of up to 16 words is read from registers (a gather costs more than
// the hashing on some processors), a larger one gathered.
template <unsigned Words>
struct MapWords {
  __m512i lo, hi;
  const std::uint64_t* words;
  __attribute__((target("avx512f,avx512dq"))) explicit MapWords(const std::uint64_t* w) : words(w) {
    if constexpr (Words <= 8) {
      lo = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << Words) - 1), w);
      hi = lo;
    } else if constexpr (Words <= 16) {
      lo = _mm512_loadu_si512(w);
      hi = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << (Words - 8)) - 1), w + 8);
    } else {
      lo = hi = _mm512_setzero_si512();
    }
  }
  // Which of eight slots are free.
  __attribute__((target("avx512f,avx512dq"))) __mmask8 free(Lanes s) const {
    const __m512i at = reinterpret_cast<__m512i>(s >> 6);
    __m512i w;
    if constexpr (Words <= 8)
      w = _mm512_maskz_permutexvar_epi64(0xff, at, lo);
    else if constexpr (Words <= 16)
      w = _mm512_permutex2var_epi64(lo, at, hi);
    else
      w = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xff, at, words, 8);
    // A rotation takes its count modulo 64: bit s % 64 comes to bit 0.
    const __m512i bit = _mm512_maskz_rorv_epi64(0xff, w, reinterpret_cast<__m512i>(s));
    return _mm512_testn_epi64_mask(bit, _mm512_set1_epi64(1));
  }
};

template <unsigned Words>
__attribute__((target("avx512f,avx512dq"))) inline unsigned probe_eight(std::uint64_t t, std::uint64_t base,
                                                                       std::uint64_t m, const std::uint64_t* words,
                                                                       std::uint64_t* slots) {
  const Lanes lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const Lanes s = slots_eight((t + PHI + base * PHI) + lane * PHI, _mm512_set1_epi64(static_cast<long long>(m)));
  std::memcpy(slots, &s, sizeof s);
  return MapWords<Words>(words).free(s);
}

template <unsigned Words>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512dq"))) inline unsigned probe_wide(
    std::uint64_t t, std::uint64_t base, std::uint64_t m, const std::uint64_t* words, std::uint64_t* slots) {
  static_assert(TAIL_LANES == 16);
  return probe_eight<Words>(t, base, m, words, slots) | probe_eight<Words>(t, base + 8, m, words, slots + 8) << 8;
}

// Pilots are tried a block at a time. The first key's slots are found for
// the whole block and the numbers of the pilots whose slot is free are
// packed, many to a step; then the second key's slots for those, packed
// again. The few pilots left then take every other key with no early exit:
// a pass per key over a vector or two would be a chain of short dependent
// loops, each ending in a mispredicted branch and reading what the last one
// just stored. (FIRST_BLOCK and BLOCK, above.)

// Whether the slot of the key with hash input t is free for eight pilots,
// given as p * PHI.
template <unsigned Words>
__attribute__((target("avx512f,avx512dq"))) inline __mmask8 key_free(const MapWords<Words>& map, __m512i mv,
                                                                    std::uint64_t t, Lanes pilots) {
  return map.free(slots_eight(t + PHI + pilots, mv));
}

// The lanes below `count - at`, at most eight.
inline __mmask8 lanes_below(std::size_t count, std::size_t at) {
  return count - at >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - at)) - 1);
}

// Pilot numbers are packed as 16-bit lanes where the processor packs those
// (32 pilots a step), else as 32-bit lanes (16 a step).
struct Narrow {
  using Pilot = std::uint16_t;
  static constexpr std::uint64_t STEP = 32;
};
struct Wide {
  using Pilot = std::uint32_t;
  static constexpr std::uint64_t STEP = 16;
};

#define QUORVALE_NARROW_TARGET "avx512f,avx512dq,avx512bw,avx512vl,avx512vbmi2,popcnt"
#define QUORVALE_WIDE_TARGET "avx512f,avx512dq,popcnt"

// The first key's pass over pilots base .. base+len-1 (len a multiple of
// the step): the numbers of those whose slot is free, in order, into out.
template <unsigned Words>
__attribute__((target(QUORVALE_NARROW_TARGET))) std::size_t first_pass(Narrow, const std::uint64_t* words,
                                                                              __m512i mv, std::uint64_t t,
                                                                              std::uint64_t base, std::uint64_t len,
                                                                              std::uint16_t* out) {
  const MapWords<Words> map(words);  // its own copy: no packing store can touch it, so it stays in registers
  const Lanes lane = {0, 1, 2, 3, 4, 5, 6, 7};
  __m512i numbers = _mm512_add_epi16(
      _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                       6, 5, 4, 3, 2, 1, 0),
      _mm512_set1_epi16(static_cast<short>(base)));
  Lanes z = t + (base + 1) * PHI + lane * PHI;
  std::size_t standing = 0;
  for (std::uint64_t v = 0; v < len; v += 32, z += 32 * PHI) {
    const __mmask8 a = map.free(slots_eight(z, mv));
    const __mmask8 b = map.free(slots_eight(z + 8 * PHI, mv));
    const __mmask8 c = map.free(slots_eight(z + 16 * PHI, mv));
    const __mmask8 d = map.free(slots_eight(z + 24 * PHI, mv));
    const __mmask32 ok = _mm512_kunpackw(_mm512_kunpackb(d, c), _mm512_kunpackb(b, a));
    _mm512_storeu_si512(out + standing, _mm512_maskz_compress_epi16(ok, numbers));
    standing += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(ok)));
    numbers = _mm512_add_epi16(numbers, _mm512_set1_epi16(32));
  }
  return standing;
}

template <unsigned Words>
__attribute__((target(QUORVALE_WIDE_TARGET))) inline std::size_t first_pass(Wide, const std::uint64_t* words,
                                                                            __m512i mv, std::uint64_t t,
                                                                            std::uint64_t base, std::uint64_t len,
                                                                            std::uint32_t* out) {
  const MapWords<Words> map(words);  // its own copy: no packing store can touch it, so it stays in registers
  const Lanes lane = {0, 1, 2, 3, 4, 5, 6, 7};
  __m512i numbers = _mm512_add_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                     _mm512_set1_epi32(static_cast<int>(base)));
  Lanes z = t + (base + 1) * PHI + lane * PHI;
  std::size_t standing = 0;
  for (std::uint64_t v = 0; v < len; v += 16, z += 16 * PHI) {
    const __mmask8 a = map.free(slots_eight(z, mv));
    const __mmask8 b = map.free(slots_eight(z + 8 * PHI, mv));
    const __mmask16 ok = _mm512_kunpackb(b, a);
    _mm512_storeu_si512(out + standing, _mm512_maskz_compress_epi32(ok, numbers));
    standing += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(ok)));
    numbers = _mm512_add_epi32(numbers, _mm512_set1_epi32(16));
  }
  return standing;
}

// Eight pilot numbers as p * PHI.
__attribute__((target("avx512f,avx512dq"))) inline Lanes pilots_at(const std::uint16_t* p) {
  const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return reinterpret_cast<Lanes>(_mm512_maskz_cvtepu16_epi64(0xff, n)) * PHI;
}
__attribute__((target("avx512f,avx512dq"))) inline Lanes pilots_at(const std::uint32_t* p) {
  const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return reinterpret_cast<Lanes>(_mm512_maskz_cvtepu32_epi64(0xff, n)) * PHI;
}

// The second key's pass over the standing pilot numbers in: those whose
// slot is free, in order, into out.
template <unsigned Words>
__attribute__((target(QUORVALE_NARROW_TARGET))) std::size_t second_pass(Narrow, const std::uint64_t* words, __m512i mv,
                                                                        std::uint64_t t, std::size_t standing,
                                                                        const std::uint16_t* in, std::uint16_t* out) {
  const MapWords<Words> map(words);  // its own copy: no packing store can touch it, so it stays in registers
  std::size_t kept = 0;
  for (std::size_t at = 0; at < standing; at += 8) {
    const __mmask8 ok = lanes_below(standing, at) & key_free(map, mv, t, pilots_at(in + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kept),
                     _mm_maskz_compress_epi16(ok, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at))));
    kept += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(ok)));
  }
  return kept;
}

template <unsigned Words>
__attribute__((target(QUORVALE_WIDE_TARGET))) inline std::size_t second_pass(Wide, const std::uint64_t* words,
                                                                             __m512i mv, std::uint64_t t,
                                                                             std::size_t standing,
                                                                             const std::uint32_t* in,
                                                                             std::uint32_t* out) {
  const MapWords<Words> map(words);  // its own copy: no packing store can touch it, so it stays in registers
  std::size_t kept = 0;
  for (std::size_t at = 0; at < standing; at += 8) {
    const __mmask8 ok = lanes_below(standing, at) & key_free(map, mv, t, pilots_at(in + at));
    _mm512_storeu_si512(out + kept, _mm512_maskz_compress_epi32(ok, _mm512_maskz_loadu_epi32(0xff, in + at)));
    kept += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(ok)));
  }
  return kept;
}

// The passes of a packing are made with its own instructions, the rest with
// the common ones; inlined into a placer made for the packing.
template <class Packing, unsigned Words>
[[gnu::always_inline]] __attribute__((target(QUORVALE_WIDE_TARGET))) inline std::int32_t place_blocks(const std::uint64_t* ts,
                                                                                std::uint32_t size, std::uint64_t m,
                                                                                std::uint64_t* words,
                                                                                std::uint64_t* lanes) {
  using Pilot = typename Packing::Pilot;
  const MapWords<Words> map(words);
  const __m512i mv = _mm512_set1_epi64(static_cast<long long>(m));
  // Pilot numbers standing after the first key and after the second, with
  // room past the last for a packing store; which of them pass every other
  // key, a byte per eight.
  alignas(64) Pilot first[BLOCK + 64 / sizeof(Pilot)], second[BLOCK + 64 / sizeof(Pilot)];
  std::uint8_t rest[BLOCK / 8];
  static_assert(FIRST_BLOCK % Packing::STEP == 0 && BLOCK % Packing::STEP == 0);
  for (std::uint64_t base = 0, len = FIRST_BLOCK; base <= 0xffff;
       base += len, len = std::min(std::min(BLOCK, 2 * len), 0x10000 - base)) {
    const std::size_t standing = first_pass<Words>(Packing{}, words, mv, ts[0], base, len, first);
    std::size_t kept = standing;
    const Pilot* left = first;
    if (size >= 2) {
      kept = second_pass<Words>(Packing{}, words, mv, ts[1], standing, first, second);
      left = second;
    }
    const std::size_t vectors = (kept + 7) / 8;
    for (std::size_t v = 0; v < vectors; ++v) {
      __mmask8 ok = lanes_below(kept, 8 * v);
      if (size > 2) {
        const Lanes pilots = pilots_at(left + 8 * v);
        for (std::uint32_t i = 2; i < size; ++i) ok &= key_free(map, mv, ts[i], pilots);
      }
      rest[v] = ok;
    }
    // Every key's slot is free for these pilots, lowest first: the first
    // whose slots are distinct wins.
    for (std::size_t v = 0; v < vectors; ++v) {
      for (unsigned ok = rest[v]; ok != 0; ok &= ok - 1) {
        const std::uint64_t pilot = left[8 * v + static_cast<unsigned>(std::countr_zero(ok))];
        if (take_if_distinct(ts, size, m, pilot, words, lanes)) return static_cast<std::int32_t>(pilot);
      }
    }
  }
  return -1;
}

template <unsigned Words>
__attribute__((target(QUORVALE_NARROW_TARGET), flatten)) std::int32_t place_narrow(const std::uint64_t* ts,
                                                                                  std::uint32_t size, std::uint64_t m,
                                                                                  std::uint64_t* words,
                                                                                  std::uint64_t* lanes) {
  return place_blocks<Narrow, Words>(ts, size, m, words, lanes);
}

template <unsigned Words>
__attribute__((target(QUORVALE_WIDE_TARGET), flatten)) std::int32_t place_wide(const std::uint64_t* ts,
                                                                              std::uint32_t size, std::uint64_t m,
                                                                              std::uint64_t* words,
                                                                              std::uint64_t* lanes) {
  return place_blocks<Wide, Words>(ts, size, m, words, lanes);
}

// The placer of a processor with AVX2 but not the 512-bit vectors, for a
// map of up to 512 slots (a tail of up to 491 keys, which is every tail a
// build meets in practice). A 64-bit lane product takes three 32-bit ones,
// so four lanes cost about what four scalar pilots do; but the vector unit
// multiplies beside the scalar one, so each step hashes four pilots in
// vector lanes and the next four in scalar code, both at once (a step of
// eight vector lanes or of eight scalar pilots takes half again as long).
// The map's free bits are read from registers by the vector lanes and from
// a byte a slot by the scalar ones. Pilots are tried a block at a time as
// place_blocks does: the first key's slot over the whole block, the pilot
// numbers whose slot is free packed, a step at a time, by a table of byte
// shuffles; then each further key over those left, the same way.

#define QUORVALE_MIXED_TARGET "avx2,popcnt"

// z * c for a 64-bit constant c, in four lanes: three 32-bit products.
__attribute__((target(QUORVALE_MIXED_TARGET))) inline __m256i times_four(__m256i z, std::uint64_t c) {
  const __m256i low = _mm256_set1_epi64x(static_cast<long long>(c & 0xffffffff));
  const __m256i high = _mm256_set1_epi64x(static_cast<long long>(c >> 32));
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(z, 32), low), _mm256_mul_epu32(z, high));
  return _mm256_add_epi64(_mm256_mul_epu32(z, low), _mm256_slli_epi64(cross, 32));
}

// The slot of each of four hash inputs z in a map of m < 2^32 slots (the
// finaliser, then the high word of the product, as slots_eight).
__attribute__((target(QUORVALE_MIXED_TARGET))) inline __m256i slots_four(__m256i z, __m256i m) {
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 30));
  z = times_four(z, 0xbf58476d1ce4e5b9ULL);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 27));
  z = times_four(z, 0x94d049bb133111ebULL);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
  const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(z, 32), m);
  const __m256i low = _mm256_srli_epi64(_mm256_mul_epu32(z, m), 32);
  return _mm256_srli_epi64(_mm256_add_epi64(high, low), 32);
}

// The free bits of a map of up to 4 words (Words 4) or 8 (Words 8), in
// registers; free(s) gives which of four slots are free.
template <unsigned Words>
struct FreeWords {
  __m256i lo, hi;
  __attribute__((target(QUORVALE_MIXED_TARGET))) explicit FreeWords(const std::uint64_t* free) {
    lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(free));
    hi = Words > 4 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(free + 4)) : lo;
  }
  __attribute__((target(QUORVALE_MIXED_TARGET))) unsigned free(__m256i s) const {
    // The word of each slot by a permutation of 32-bit halves: halves 2w
    // and 2w + 1 (of the lower four words, then of the upper four).
    const __m256i w = _mm256_srli_epi64(s, 6);
    const __m256i half = _mm256_slli_epi64(w, 1);
    const __m256i at = _mm256_or_si256(half, _mm256_slli_epi64(_mm256_add_epi64(half, _mm256_set1_epi64x(1)), 32));
    __m256i word = _mm256_permutevar8x32_epi32(lo, at);
    if constexpr (Words > 4) {
      const __m256d upper = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(hi, at));
      word = _mm256_castpd_si256(
          _mm256_blendv_pd(_mm256_castsi256_pd(word), upper, _mm256_castsi256_pd(_mm256_slli_epi64(w, 61))));
    }
    // Bit s % 64 to the sign, which movemask gathers.
    const __m256i up = _mm256_andnot_si256(s, _mm256_set1_epi64x(63));
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_sllv_epi64(word, up))));
  }
};

// For each of the 256 masks of eight 16-bit lanes, the byte shuffle that
// packs the lanes set, in order, to the front (the rest zeroed).
struct PackShuffles {
  alignas(16) std::uint8_t of[256][16];
  constexpr PackShuffles() : of{} {
    for (unsigned mask = 0; mask < 256; ++mask) {
      unsigned k = 0;
      for (unsigned j = 0; j < 8; ++j)
        if ((mask >> j) & 1) {
          of[mask][2 * k] = static_cast<std::uint8_t>(2 * j);
          of[mask][2 * k + 1] = static_cast<std::uint8_t>(2 * j + 1);
          ++k;
        }
      for (; k < 8; ++k) of[mask][2 * k] = of[mask][2 * k + 1] = 0x80;
    }
  }
};
inline constexpr PackShuffles PACK_SHUFFLES{};

// Writes the pilots of `pilots` that `mask` keeps at out + kept (eight
// lanes are written) and returns the new count.
__attribute__((target(QUORVALE_MIXED_TARGET))) inline std::size_t pack_eight(std::uint16_t* out, std::size_t kept,
                                                                            __m128i pilots, unsigned mask) {
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(PACK_SHUFFLES.of[mask]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kept), _mm_shuffle_epi8(pilots, shuffle));
  return kept + static_cast<std::size_t>(std::popcount(mask));
}

// Whether the slot of hash input z is free, as 1 or 0, from the byte map.
inline unsigned free_byte(const std::uint8_t* free, std::uint64_t z, std::uint64_t m) {
  return free[range(fin(z), m)];
}

// The first key's pass over pilots base .. base+len-1 (len a multiple of
// eight): the numbers of those whose slot is free, in order, into out.
template <unsigned Words>
__attribute__((target(QUORVALE_MIXED_TARGET))) inline std::size_t first_mixed(const FreeWords<Words>& map,
                                                                              const std::uint8_t* free, __m256i mv,
                                                                              std::uint64_t t, std::uint64_t m,
                                                                              std::uint64_t base, std::uint64_t len,
                                                                              std::uint16_t* out) {
  __m256i z = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(t + (base + 1) * PHI)),
                               _mm256_setr_epi64x(0, static_cast<long long>(PHI), static_cast<long long>(2 * PHI),
                                                  static_cast<long long>(3 * PHI)));
  const __m256i step = _mm256_set1_epi64x(static_cast<long long>(8 * PHI));
  __m128i pilots = _mm_add_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<short>(base)));
  std::uint64_t y = t + (base + 5) * PHI;  // the scalar lanes', pilots 4..7 of a step
  std::size_t kept = 0;
  for (std::uint64_t i = 0; i < len; i += 8, y += 8 * PHI) {
    unsigned ok = map.free(slots_four(z, mv));
    for (unsigned j = 0; j < 4; ++j) ok |= free_byte(free, y + j * PHI, m) << (4 + j);
    kept = pack_eight(out, kept, pilots, ok);
    z = _mm256_add_epi64(z, step);
    pilots = _mm_add_epi16(pilots, _mm_set1_epi16(8));
  }
  return kept;
}

// A further key's pass over the count pilot numbers of in: those whose slot
// is free, in order, into out (not in: a load across the packing stores
// just made would wait for them). Reads in up to a step past count.
template <unsigned Words>
__attribute__((target(QUORVALE_MIXED_TARGET))) inline std::size_t next_mixed(const FreeWords<Words>& map,
                                                                             const std::uint8_t* free, __m256i mv,
                                                                             std::uint64_t t, std::uint64_t m,
                                                                             const std::uint16_t* in,
                                                                             std::size_t count, std::uint16_t* out) {
  const __m256i first = _mm256_set1_epi64x(static_cast<long long>(t + PHI));  // pilot p's input is first + p * PHI
  std::size_t kept = 0;
  for (std::size_t at = 0; at < count; at += 8) {
    const __m128i pilots = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
    // p * PHI for p < 2^16: two 32-bit products.
    const __m256i p = _mm256_cvtepu16_epi64(pilots);
    const __m256i times = _mm256_add_epi64(
        _mm256_mul_epu32(p, _mm256_set1_epi64x(static_cast<long long>(PHI & 0xffffffff))),
        _mm256_slli_epi64(_mm256_mul_epu32(p, _mm256_set1_epi64x(static_cast<long long>(PHI >> 32))), 32));
    unsigned ok = map.free(slots_four(_mm256_add_epi64(first, times), mv));
    for (unsigned j = 0; j < 4; ++j) ok |= free_byte(free, t + (std::uint64_t{in[at + 4 + j]} + 1) * PHI, m) << (4 + j);
    if (count - at < 8) ok &= (1u << (count - at)) - 1;
    kept = pack_eight(out, kept, pilots, ok);
  }
  return kept;
}

template <unsigned Words>
__attribute__((target(QUORVALE_MIXED_TARGET), flatten)) std::int32_t place_mixed(const std::uint64_t* ts,
                                                                                std::uint32_t size, std::uint64_t m,
                                                                                std::uint64_t* words,
                                                                                std::uint64_t* lanes) {
  // The free bits as words (the words past the map's own read as taken)
  // and as a byte a slot.
  alignas(32) std::uint64_t free_words[8] = {};
  for (unsigned i = 0; i < Words && i < ((m - 1) >> 6) + 1; ++i) free_words[i] = ~words[i];
  alignas(32) std::uint8_t free[64 * Words];
  {
    // Byte k of a 32-slot run takes bit k of its 32 bits.
    const __m256i from = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                          3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
    for (unsigned i = 0; i < 2 * Words; ++i) {
      std::uint32_t run;
      std::memcpy(&run, reinterpret_cast<const char*>(free_words) + 4 * i, 4);
      const __m256i bytes = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(run)), from), bit);
      _mm256_store_si256(reinterpret_cast<__m256i*>(free + 32 * i),
                         _mm256_and_si256(_mm256_cmpeq_epi8(bytes, bit), _mm256_set1_epi8(1)));
    }
  }
  const FreeWords<Words> map(free_words);
  const __m256i mv = _mm256_set1_epi64x(static_cast<long long>(m));
  // Two lists, a pass reading one and writing the other, with room for the
  // last packing store and for the step read past the end.
  alignas(16) std::uint16_t lists[2][BLOCK + 16] = {};
  for (std::uint64_t base = 0, len = FIRST_BLOCK; base <= 0xffff;
       base += len, len = std::min(std::min(BLOCK, 2 * len), 0x10000 - base)) {
    std::uint16_t* left = lists[0];
    std::size_t kept = first_mixed<Words>(map, free, mv, ts[0], m, base, len, left);
    for (std::uint32_t a = 1; a < size && kept != 0; ++a) {
      kept = next_mixed<Words>(map, free, mv, ts[a], m, left, kept, lists[a & 1]);
      left = lists[a & 1];
    }
    // Every key's slot is free for these pilots, lowest first: the first
    // whose slots are distinct wins.
    for (std::size_t i = 0; i < kept; ++i)
      if (take_if_distinct(ts, size, m, left[i], words, lanes)) return static_cast<std::int32_t>(left[i]);
  }
  return -1;
}

bool has_mixed() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return has;
}

// The mixed placer for a map of m slots, or null where it does not run.
TailPlace mixed_for(std::uint64_t m) {
  if (m == 0 || !has_mixed()) return nullptr;
  if (m <= 256) return place_mixed<4>;
  if (m <= 512) return place_mixed<8>;
  return nullptr;
}

bool has_wide() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("popcnt");
  return has;
}

bool has_narrow() {
  static const bool has = has_wide() && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512vbmi2");
  return has;
}

// The variant of a map of m slots: one made for its number of words up to
// 16 (read from registers), else the gathering one. `Of::make<W>` is the
// variant for W words.
template <class Fn, class Of>
Fn wide_for(std::uint64_t m) {
  static constexpr std::array<Fn, 17> by_words = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, 17>{Of::template make<static_cast<unsigned>(I + 1)>()...};
  }(std::make_index_sequence<17>{});
  const std::uint64_t words = ((m - 1) >> 6) + 1;
  return by_words[std::min<std::uint64_t>(words, 17) - 1];
}

struct NarrowPlacers {
  template <unsigned W>
  static constexpr TailPlace make() { return place_narrow<W>; }
};
struct WidePlacers {
  template <unsigned W>
  static constexpr TailPlace make() { return place_wide<W>; }
};
struct WideProbes {
  template <unsigned W>
  static constexpr TailProbe make() { return probe_wide<W>; }
};

bool vectors_for(std::uint64_t m) { return has_wide() && m != 0 && m < (std::uint64_t{1} << 32); }

TailPlace narrow_for(std::uint64_t m) { return wide_for<TailPlace, NarrowPlacers>(m); }

TailPlace wide_place_for(std::uint64_t m) { return wide_for<TailPlace, WidePlacers>(m); }

}  // namespace

TailProbe tail_probe_wide(std::uint64_t m) {
  if (!vectors_for(m)) return nullptr;
  return wide_for<TailProbe, WideProbes>(m);
}

TailPlace tail_place(std::uint64_t m) {
  if (vectors_for(m)) return has_narrow() ? narrow_for(m) : wide_place_for(m);
  if (const TailPlace mixed = mixed_for(m)) return mixed;
  return place_blocked;
}

std::vector<TailPlacer> tail_places(std::uint64_t m) {
  std::vector<TailPlacer> all{{"portable", place_portable}, {"blocked", place_blocked}};
  if (const TailPlace mixed = mixed_for(m)) all.push_back({"mixed", mixed});
  if (vectors_for(m)) all.push_back({"wide", wide_place_for(m)});
  if (vectors_for(m) && has_narrow()) all.push_back({"narrow", narrow_for(m)});
  return all;
}
#else
TailProbe tail_probe_wide(std::uint64_t) { return nullptr; }
TailPlace tail_place(std::uint64_t) { return place_blocked; }
std::vector<TailPlacer> tail_places(std::uint64_t) { return {{"portable", place_portable}, {"blocked", place_blocked}}; }
#endif

Tail build_tail(std::span<const std::uint64_t> keys) {
  Tail tail;
  const std::uint64_t k = keys.size();
  if (k == 0) {
    tail.map = Map(0, 0);
    return tail;
  }
  const std::uint64_t m = (25 * k + 23) / 24;
  const std::uint64_t P = std::max<std::uint64_t>((2 * k + 12) / 13, 1);
  // The keys' t values by bucket, ascending within each, and the buckets in
  // placing order: larger first, in bucket order among equals. Counting
  // sorts, as there are few buckets and fewer sizes.
  std::vector<std::uint64_t> hashed(static_cast<std::size_t>(k)), sorted(static_cast<std::size_t>(k));
  std::vector<std::uint32_t> bucket_of(static_cast<std::size_t>(k));
  std::vector<std::uint32_t> starts(static_cast<std::size_t>(P) + 1), cursor(static_cast<std::size_t>(P));
  std::vector<std::uint32_t> order, of_size;
  std::vector<std::uint64_t> lanes;  // a group's slots for the pilots tried together
  const TailPlace place = tail_place(m);
  for (unsigned a = 0; a < TAIL_ATTEMPTS; ++a) {
    const std::uint64_t seed = splitmix64(TAIL_SEED_BASE + a);
    std::fill(starts.begin(), starts.end(), 0);
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t t = splitmix64(keys[i] ^ seed);
      const std::uint64_t b = range(t, P);
      hashed[i] = t;
      bucket_of[i] = static_cast<std::uint32_t>(b);
      ++starts[static_cast<std::size_t>(b) + 1];
    }
    std::uint32_t largest = 0;
    for (std::size_t b = 0; b < P; ++b) {
      largest = std::max(largest, starts[b + 1]);
      starts[b + 1] += starts[b];
      cursor[b] = starts[b];
    }
    for (std::size_t i = 0; i < k; ++i) sorted[cursor[bucket_of[i]]++] = hashed[i];
    for (std::size_t b = 0; b < P; ++b) {
      std::uint64_t* first = sorted.data() + starts[b];
      std::uint64_t* last = sorted.data() + starts[b + 1];
      if (last - first > 16) {
        std::sort(first, last);
        continue;
      }
      for (std::uint64_t* i = first + 1; i < last; ++i) {
        const std::uint64_t v = *i;
        std::uint64_t* j = i;
        for (; j > first && j[-1] > v; --j) *j = j[-1];
        *j = v;
      }
    }
    of_size.assign(static_cast<std::size_t>(largest) + 2, 0);
    for (std::size_t b = 0; b < P; ++b) ++of_size[starts[b + 1] - starts[b]];
    std::uint32_t before = 0;  // buckets larger than the size at hand
    for (std::size_t size = largest; size >= 1; --size) {
      const std::uint32_t count = of_size[size];
      of_size[size] = before;
      before += count;
    }
    order.resize(before);
    for (std::size_t b = 0; b < P; ++b) {
      const std::uint32_t size = starts[b + 1] - starts[b];
      if (size != 0) order[of_size[size]++] = static_cast<std::uint32_t>(b);
    }
    lanes.resize(static_cast<std::size_t>(largest) * TAIL_LANES);
    Map map(m, 0);
    Pages<std::uint16_t> pilots = Pages<std::uint16_t>::zeroed(static_cast<std::size_t>(P));
    bool ok = true;
    for (const std::uint32_t b : order) {
      const std::uint32_t size = starts[b + 1] - starts[b];
      const std::int32_t pilot = place(sorted.data() + starts[b], size, m, map.words.data(), lanes.data());
      if (pilot < 0) {
        ok = false;
        break;
      }
      pilots[b] = static_cast<std::uint16_t>(pilot);
    }
    if (!ok) continue;
    tail.pilots = std::move(pilots);
    tail.keys = k;
    tail.buckets = P;
    tail.slots = m;
    tail.seed = seed;
    tail.map = std::move(map);
    return tail;
  }
  throw IndexError::build(MSG_NO_SEED);
}

}  // namespace quorvale::mphf_build

// ---------------------------------------------------------------------------
// Driver.

namespace quorvale {

using namespace mphf_build;

V2 V2::build_from(std::uint64_t n, KeyInput input, const BuildContext& context) {
  const std::uint64_t threads = context.workers();
  const StopProbe& stop = context.stop;
  if (n > KEY_LIMIT) throw IndexError::build(MSG_TOO_MANY);
  std::vector<Level> levels;
  std::vector<Map> maps;
  std::optional<Level> level0;
  Map map0;
  std::vector<std::uint64_t> remaining;

  if (input.kind != KeyInput::Kind::Stream && input.slice.size() != n) throw IndexError::build(MSG_COUNT);
  if (n > SMALL_SET) {
    BuiltLevel b = build_level(n, input, context, true);
    if (b.keys_seen != n) throw IndexError::build(MSG_COUNT);
    level0 = std::move(b.level);
    map0 = std::move(b.map);
    remaining = std::move(b.bumped);
  } else if (input.kind == KeyInput::Kind::Stream) {
    std::uint64_t key;
    while (remaining.size() <= n && input.stream->next(key)) remaining.push_back(key);
    if (remaining.size() != n) throw IndexError::build(MSG_COUNT);
  } else {
    if (input.slice.size() != n) throw IndexError::build(MSG_COUNT);
    remaining.assign(input.slice.begin(), input.slice.end());
  }

  // Further levels over the keys still unplaced.
  const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
  while (remaining.size() > SMALL_SET && (levels.size() + (level0 ? 1 : 0)) < LEVEL_LIMIT) {
    stop_if(stop);
    const std::uint64_t k = levels.size() + (level0 ? 1 : 0);
    const std::uint64_t c = remaining.size();
    const std::uint64_t B = (2 * c + 8) / 9;
    std::vector<std::uint64_t> positions(static_cast<std::size_t>(B + 1), 0);
    for (std::uint64_t key : remaining) ++positions[range(level_hash(key, k), B) + 1];
    for (std::uint64_t b = 1; b <= B; ++b) positions[b] += positions[b - 1];
    // Every element is written by the grouping (in parallel, so is the first touch).
    Pages<std::uint64_t> grouped = Pages<std::uint64_t>::allocate(static_cast<std::size_t>(c));
    group_by_bucket(remaining, k, B, positions, std::span<std::uint64_t>(grouped.data(), grouped.size()), t);
    BuiltLevel b = build_level(c, KeyInput::sorted(std::span<const std::uint64_t>(grouped.data(), grouped.size())),
                               context, false);
    std::size_t kept = 0;
    for (std::uint64_t key : remaining)
      if (b.level.seeds[range(level_hash(key, k), B)] == 0) remaining[kept++] = key;
    if (kept == c) break;  // the level placed nothing: the tail takes every key
    remaining.resize(kept);
    levels.push_back(std::move(b.level));
    maps.push_back(std::move(b.map));
  }

  stop_if(stop);
  Tail tail = build_tail(remaining);
  std::vector<std::uint64_t>().swap(remaining);

  // Every occupied further slot takes its own hole, in slot order; a free
  // further slot repeats the hole taken last (the first hole before any).
  std::uint64_t T = tail.slots;
  for (const Level& l : levels) T += l.slots;
  RemapEncoder encoder(T, n);
  {
    std::vector<std::uint32_t> holes;
    if (level0) holes = list_holes(map0, n, t);
    map0 = Map();  // the holes are all the remap needs of it
    std::size_t next_listed = 0;
    std::uint64_t next_plain = 0;  // without level 0 the holes are 0..n-1
    auto next_hole = [&](std::uint64_t& h) {
      if (level0) {
        if (next_listed >= holes.size()) return false;
        h = holes[next_listed++];
        return true;
      }
      if (next_plain >= n) return false;
      h = next_plain++;
      return true;
    };
    std::uint64_t h = 0;
    bool first_unused = next_hole(h);
    auto visit = [&](const Map& map, std::uint64_t slots) {
      for (std::uint64_t s = 0; s < slots; ++s) {
        if (map.test(s)) {
          if (first_unused) first_unused = false;
          else if (!next_hole(h)) panic("a hole per value a key landed on");
        }
        encoder.push(h);
      }
    };
    for (std::size_t i = 0; i < levels.size(); ++i) visit(maps[i], levels[i].slots);
    visit(tail.map, tail.slots);
  }

  V2 v;
  v.levels = std::move(levels);
  v.pilots = std::move(tail.pilots);
  v.tail_keys = tail.keys;
  v.tail_buckets = tail.buckets;
  v.tail_slots = tail.slots;
  v.tail_seed = tail.seed;
  v.remap = encoder.finish();
  v.n = n;
  v.level0 = std::move(level0);
  v.geometry = true;
  return v;
}

Mphf Mphf::build_with_threads(std::span<const std::uint64_t> hashes, const BuildContext& context) {
  if (hashes.size() > KEY_LIMIT) throw IndexError::build(MSG_TOO_MANY);
  KeyInput input = is_sorted(hashes, context.workers()) ? KeyInput::sorted(hashes) : KeyInput::unsorted(hashes);
  return Mphf(V2::build_from(hashes.size(), input, context));
}

}  // namespace quorvale
