// Fingerprint placement of the streamed compact build: one ordered pass over
// the distinct pairs puts every representative's fingerprint at its slot, in
// a table in memory or, past the table limit, in range files that the blob
// writer folds back stretch by stretch.
#include <algorithm>
#include <cstring>

#include "threads.hpp"
#include "scratch.hpp"

namespace quorvale::compact_hash {

namespace {

// Appended, not "r" + std::to_string(k): GCC 12 warns falsely (-Wrestrict) on
// a literal plus a temporary string.
std::string range_name(std::uint64_t k) { return std::string("r").append(std::to_string(k)); }

}  // namespace

// A direct sink (no range files) writes the fingerprint straight into the table at its slot. A
// ranged sink appends a record of the slot and the fingerprint to this worker's bucket for range
// k.
void Out::place(std::uint64_t slot, std::uint64_t value) {
  if (files_.empty()) {
    write_fp(table_, slot, bits_, value);
    return;
  }
  // The range is the slot divided by the range size. For example, with 1048576 slots per range,
  // slot 3000000 falls in range 2.
  const std::size_t k = static_cast<std::size_t>(slot / range_slots_);
  if (k >= files_.size()) panic("a fingerprint slot lies inside its table");
  // Flushing before the write keeps every record whole inside its RANGE_BUCKET-byte bucket;
  // record_ is 4 + ceil(bits / 8) bytes.
  if (fill_[k] + record_ > RANGE_BUCKET) flush_range(k);
  unsigned char* p = buckets_.data() + k * RANGE_BUCKET + fill_[k];
  // The slot is stored as a 32-bit little-endian word, which fold_ranges reads back with load_le32
  // before subtracting the range base.
  store_le32(p, static_cast<std::uint32_t>(slot));
  // Writes the value's low record_ - 4 bytes, little-endian. With bits 12, record_ is 6 and two
  // bytes are written, matching the f bytes the fold reads.
  for (std::uint32_t j = 0; j + 4 < record_; ++j) p[4 + j] = static_cast<unsigned char>(value >> (8 * j));
  fill_[k] += record_;
}

// Other workers append to the same range file, so the lock makes each bucket's bytes land as one
// uninterrupted write and records of different workers never interleave. The fill is reset even
// when nothing was written.
void Out::flush_range(std::size_t k) {
  std::lock_guard<std::mutex> held(files_[k].lock);
  if (fill_[k] > 0)
    files_[k].file.write_all(std::span<const unsigned char>(buckets_.data() + k * RANGE_BUCKET, fill_[k]));
  fill_[k] = 0;
}

// Must run after the last place so the partial buckets reach their files before place_stage closes
// them. With a direct sink files_ is empty and nothing happens.
void Out::finish() {
  for (std::size_t k = 0; k < files_.size(); ++k) flush_range(k);
}

// The source is sorted, so the pairs sharing a first word are adjacent. The first pair of each run
// is the representative; the rest go to the side list. Representatives are gathered PLACE_BLOCK at
// a time so the hash is evaluated in bulk.
std::vector<Pair> walk_representatives(Source& source, const Mphf* mph, const RepresentativeBlock& block,
                                       Pacer& meter) {
  std::vector<Pair> side;
  std::vector<std::uint64_t> firsts, seconds;
  firsts.reserve(PLACE_BLOCK);
  seconds.reserve(PLACE_BLOCK);
  auto hand_on = [&] {
    if (firsts.empty()) return;
    // A null hash with a pending representative breaks the rule that a hash exists whenever any
    // pair does.
    if (!mph) panic("a representative exists only when m > 0");
    // index_all returns the slots in the order of firsts, so slots[i] belongs with seconds[i].
    block(mph->index_all(firsts), seconds);
    firsts.clear();
    seconds.clear();
  };
  bool any = false;
  std::uint64_t previous = 0;  // carried from batch to batch
  std::span<const Pair> batch;
  while (source.next(batch)) {
    meter.step(batch.size() * hash_engine::PAIR_WORK);
    for (const Pair& p : batch) {
      // `any` guards the very first pair: previous starts at 0, so a first word of 0 would
      // otherwise count as a repeat.
      if (any && p.first == previous) {
        side.push_back(p);
        continue;
      }
      any = true;
      previous = p.first;
      firsts.push_back(p.first);
      seconds.push_back(p.second);
      // Handing on each full block keeps firsts and seconds at no more than PLACE_BLOCK entries.
      if (firsts.size() == PLACE_BLOCK) hand_on();
    }
  }
  // Flushes the last partial block; with nothing pending, hand_on returns at once.
  hand_on();
  return side;
}

std::vector<Pair> place_fingerprints(Source& source, const Mphf* mph, std::uint32_t bits, Out& out, Pacer& meter) {
  std::vector<Pair> side = walk_representatives(
      source, mph,
      [&](std::span<const std::uint64_t> slots, std::span<const std::uint64_t> seconds) {
        // The fingerprint is the low `bits` bits of the representative's second word.
        for (std::size_t i = 0; i < slots.size(); ++i) out.place(slots[i], low_bits(seconds[i], bits));
      },
      meter);
  // Runs after the walk so ranged buckets still partly filled are appended to their files.
  out.finish();
  return side;
}

Placed place_stage(Scratch& scratch, const Pairs& pairs, const Mphf* mph, std::uint64_t m, std::uint32_t bits,
                   const StreamLimits& limits) {
  Placed placed;
  // Table bytes are rounded up; for example, m = 10 with bits = 12 gives 120 bits, which is 15
  // bytes.
  const std::uint64_t table_len = (m * bits + 7) / 8;
  if (table_len <= limits.table_limit) {
    // One worker writes the whole table: the calling thread.
    placed.table = Pages<unsigned char>::zeroed(static_cast<std::size_t>(table_len));
    Out out = Out::direct(std::span<unsigned char>(placed.table.data(), placed.table.size()), bits);
    Source source = pairs.source();
    Pacer meter(scratch.stop());
    placed.side = place_fingerprints(source, mph, bits, out, meter);
    return placed;
  }

  const std::uint64_t slots = limits.range_slots;
  // A multiple of 8 slots spans slots * bits bits, which is always whole bytes. So every range's
  // stretch starts on a byte boundary and the folded stretches concatenate into the table.
  if (slots == 0 || slots % 8 != 0) panic("a fingerprint range is whole bytes of the table");
  // R = ceil(m / slots). For example, m = 10 with slots = 8 gives 2 ranges, the second holding 2
  // slots.
  const std::size_t R = static_cast<std::size_t>((m + slots - 1) / slots);
  std::unique_ptr<RangeFile[]> files(new RangeFile[R]);
  // The names r0..r{R-1} are the ones fold_ranges reopens by index.
  for (std::size_t k = 0; k < R; ++k) files[k].file = scratch.folder().create(range_name(k));

  // One source per merge output, in order, so that the side pairs of the
  // sources joined in order ascend; pairs in memory are one source.
  std::vector<Source> sources;
  if (pairs.in_memory) {
    sources.push_back(pairs.source());
  } else {
    for (const std::string& output : pairs.outputs) sources.push_back(Source::files(Segments::open(*pairs.folder, {output})));
  }
  const std::size_t S = sources.size();
  const std::size_t area = R * RANGE_BUCKET;
  // Each source gets its own area of R buckets, so a worker's buckets are written only by that
  // worker; only the range files are shared.
  Pages<unsigned char> buckets = Pages<unsigned char>::allocate(S * area);
  std::vector<std::vector<Pair>> sides(S);
  std::vector<std::exception_ptr> errors(S);
  std::atomic<std::size_t> next{0};
  // Sources are claimed from a counter: a worker that could not be started
  // leaves its source to the others.
  run_workers(S, [&](std::size_t) {
    Pacer meter(scratch.stop());
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= S) return;
      try {
        // The stop probe is asked before each source is claimed.
        stop_if(scratch.stop());
        Out out = Out::ranged(std::span<RangeFile>(files.get(), R), std::span<unsigned char>(buckets.data() + i * area, area),
                              slots, bits);
        sides[i] = place_fingerprints(sources[i], mph, bits, out, meter);
      } catch (...) {
        // A forced unwind must keep propagating. Any other error is kept per source, so the
        // remaining sources still run.
        if (handling_forced_unwind()) throw;
        errors[i] = std::current_exception();
      }
    }
  });
  // Once all workers have ended, the first error in source order is rethrown.
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  // The files are closed only after every worker has finished its flushes; fold_ranges reopens
  // them.
  for (std::size_t k = 0; k < R; ++k) files[k].file.close();
  // The sides are joined in source order. The outputs are in range order and each side ascends, so
  // the whole side list ascends. Swapping with an empty vector frees each part's memory.
  for (std::vector<Pair>& s : sides) {
    placed.side.insert(placed.side.end(), s.begin(), s.end());
    std::vector<Pair>().swap(s);
  }
  // A nonzero range count tells the caller that the table lies in range files rather than in
  // `table`.
  placed.ranges = R;
  return placed;
}

void fold_ranges(Scratch& scratch, std::uint64_t ranges, std::uint64_t m, std::uint64_t range_slots,
                 std::uint32_t bits, const std::function<void(std::span<const unsigned char>)>& sink) {
  // f and record match Out::ranged's layout of 4 slot bytes plus ceil(bits / 8) fingerprint bytes.
  const std::size_t f = (bits + 7) / 8;
  const std::size_t record = 4 + f;
  // The buffer is rounded down to a whole number of records.
  std::vector<unsigned char> buffer(FOLD_BUFFER / record * record);
  Pacer meter(scratch.stop());
  for (std::uint64_t k = 0; k < ranges; ++k) {
    const std::uint64_t base = k * range_slots;
    // The last range may be short. For example, with m = 10 and range_slots = 8, range 1 has base
    // 8 and count 2.
    const std::uint64_t count = std::min(m - base, range_slots);
    // The stretch starts zeroed, so a slot that no record names stays 0.
    Pages<unsigned char> stretch = Pages<unsigned char>::zeroed(static_cast<std::size_t>((count * bits + 7) / 8));
    const std::span<unsigned char> table(stretch.data(), stretch.size());
    File file = scratch.folder().open_read(range_name(k));
    std::size_t held = 0;
    for (bool end = false; !end;) {
      // Reads until the buffer is full or the file reports end.
      while (held < buffer.size()) {
        const std::size_t got = file.read_some(std::span<unsigned char>(buffer.data() + held, buffer.size() - held));
        if (got == 0) {
          end = true;
          break;
        }
        held += got;
      }
      const std::size_t whole = held / record * record;
      // Charges the bytes read plus one unit per record decoded.
      meter.step(whole + whole / record);
      for (std::size_t at = 0; at < whole; at += record) {
        const unsigned char* r = buffer.data() + at;
        const std::uint64_t slot = load_le32(r);
        std::uint64_t value = 0;
        for (std::size_t j = 0; j < f; ++j) value |= std::uint64_t{r[4 + j]} << (8 * j);
        // A slot below the range base cannot belong to this file, so it is a broken invariant.
        if (slot < base) panic("a fingerprint slot lies inside its table");
        write_fp(table, slot - base, bits, value);
      }
      // A partial record at the buffer's tail is moved to the front and completed by the next
      // read.
      std::memmove(buffer.data(), buffer.data() + whole, held - whole);
      held -= whole;
    }
    // Leftover bytes at end of file mean the file ended inside a record.
    if (held > 0) throw torn();  // not a whole number of records
    file.close();
    // Stretches are handed to the sink in range order, so together they form the whole table.
    sink(table);
  }
}

}  // namespace quorvale::compact_hash
