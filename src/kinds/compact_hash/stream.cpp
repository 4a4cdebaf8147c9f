// The streamed builds: intake (hash, buffer, spill), settle (sort in memory
// or merge the runs), the minimal perfect hash over the representatives read
// back in order, and the compact kind's output (fingerprints, side table,
// blob). The closed kind's output lives in closed_hash.cpp.
#include <algorithm>

#include "threads.hpp"
#include "scratch.hpp"

namespace quorvale {

namespace compact_hash {

// Builds the compact hash index as a stream of hash pairs, hashing the keys first when it is given
// keys. Pairs are buffered up to a budget and spilled to scratch runs whenever the buffer fills.
// They are then settled either by an in-memory sort or by merging the runs, and a minimal perfect
// hash is built over the representatives read back in order. The writer places the fingerprints,
// turns the pairs that did not fit into side entries, and streams the image, the table or folded
// ranges, and the side records, followed by a header that carries the checksum. The scratch is
// removed when the offline step ends, even by a throw.
bool HashedKeys::next(Pair& out) {
  std::string_view key;
  if (!keys_.next(key)) return false;
  out = hash::hash_pair(key);
  return true;
}

// The scratch is removed by a destructor, so a throwing step still removes it; the step runs
// through run.offline when one is given, else right here.
void run_offline(const BuildContext& run, Scratch& scratch, const std::function<void()>& step) {
  auto guarded = [&] {
    struct Drop {
      Scratch& scratch;
      ~Drop() { scratch.remove(); }
    } drop{scratch};
    step();
  };
  if (run.offline) {
    run.offline(guarded);
  } else {
    guarded();
  }
}

void intake(PairSource& pairs, Scratch& scratch, const BuildContext& run, std::vector<Pair>& buffer) {
  // At least 1, so a budget below one record still buffers a pair; for example, a budget of 1000
  // with a RECORD of 16 gives 62 pairs.
  const std::size_t capacity = static_cast<std::size_t>(std::max<std::uint64_t>(1, run.limits.pair_budget / RECORD));
  Pair p;
  while (pairs.next(p)) {
    // Reserving on the first pair means an empty source allocates nothing.
    if (buffer.capacity() < capacity) buffer.reserve(capacity);  // once, at the first pair
    buffer.push_back(p);
    if (buffer.size() == capacity) {
      // A spill reads no key: it runs where the offline steps do, so that
      // a stop asked for meanwhile is seen.
      if (run.offline) {
        run.offline([&] { scratch.spill(buffer); });
      } else {
        scratch.spill(buffer);
      }
    }
  }
}

Settled settle(Scratch& scratch, std::vector<Pair>&& buffer, const char* too_many) {
  Settled s;
  std::uint64_t repeated = 0;
  // No runs means every pair fit in the buffer. After drop_repeats, adjacent pairs that still
  // share a first value count as repeated: firsts 5,5,7 give n 3, repeated 1 and m 2.
  if (scratch.runs() == 0) {
    sort_run(buffer, scratch.context());
    Pacer meter(scratch.stop());
    hash_engine::drop_repeats(buffer, meter);
    charged_loop(meter, 1, buffer.size(), hash_engine::PAIR_WORK,
                 [&](std::size_t i) { repeated += buffer[i].first == buffer[i - 1].first; });
    s.n = buffer.size();
    s.pairs.memory = std::move(buffer);
  } else {
    // The tail is spilled so the merge sees every pair, and the buffer's memory is freed before
    // merging.
    if (!buffer.empty()) scratch.spill(buffer);
    std::vector<Pair>().swap(buffer);
    Merged merged = scratch.merge();
    s.n = merged.pairs;
    repeated = merged.repeated;
    s.pairs.in_memory = false;
    s.pairs.outputs = std::move(merged.outputs);
    s.pairs.folder = &scratch.folder();
  }
  // n is checked before m is derived; side counts and ids are 32-bit further on.
  if (s.n > UINT32_MAX) throw IndexError::format(too_many);
  s.m = s.n - repeated;
  // Empty input returns with no hash, so the writer writes an image length of 0.
  if (s.n == 0) return s;
  stop_if(scratch.stop());
  Reps reps(s.pairs.source());
  std::exception_ptr failed;
  try {
    s.mph.emplace(V2::build_from(s.m, KeyInput::from_stream(reps),
                                 scratch.context().with_runner(on_this_thread).with_threads(scratch.threads())));
  } catch (...) {
    // A forced unwind must keep going; any other error waits, so that a read error stashed by reps
    // is reported first.
    if (handling_forced_unwind()) throw;
    failed = std::current_exception();
  }
  // A read error cuts the stream short, which the build reports as a count
  // error: the read error is the one to report.
  if (reps.stash()) std::rethrow_exception(reps.stash());
  if (failed) std::rethrow_exception(failed);
  return s;
}

}  // namespace compact_hash

using namespace compact_hash;

std::uint64_t CompactHashIndex::build_to_file(PairSource& pairs, output::Output& out,
                                              std::uint32_t fingerprint_bits, const BuildContext& run) {
  if (fingerprint_bits < 1 || fingerprint_bits > 64) throw IndexError::format(MSG_BITS);
  const std::uint32_t b = fingerprint_bits;
  const StopProbe& failed = run.stop;
  const StreamLimits& limits = run.limits;
  auto source_failed = [&] { return failed && failed(); };
  Scratch scratch(out.scratch(), run);
  std::vector<Pair> buffer;
  intake(pairs, scratch, run, buffer);
  // The stop probe tells a failed source apart from an exhausted one before anything is built.
  if (source_failed()) throw IndexError::format(MSG_RAISED);

  std::uint64_t n = 0;
  run_offline(run, scratch, [&] {
    Settled s = settle(scratch, std::move(buffer), MSG_TOO_MANY);
    const Mphf* mph = s.mph ? &*s.mph : nullptr;
    stop_if(failed);
    Placed placed = place_stage(scratch, s.pairs, mph, s.m, b, limits);
    // Releases the pair stream before writing.
    s.pairs = {};
    stop_if(failed);
    std::vector<SideEntry> side(placed.side.size());
    for (std::size_t k = 0; k < side.size(); ++k)
      side[k] = {placed.side[k].first, placed.side[k].second, static_cast<std::uint32_t>(s.m + k)};
    std::vector<Pair>().swap(placed.side);
    const std::vector<unsigned char> side_records = side_bytes(side);
    const std::uint64_t image_len = mph ? mph->byte_len() : 0;

    write_streamed<HEADER_LEN>(
        out,
        [&](Hashed<BufWriter>& out) {
          if (mph) mph->write_into(out);
          // Zero ranges means the table was kept in memory; otherwise it is folded back from
          // scratch, stretch by stretch.
          if (placed.ranges == 0) {
            if (!placed.table.empty()) out.write_all(std::span<const unsigned char>(placed.table.data(), placed.table.size()));
          } else {
            fold_ranges(scratch, placed.ranges, s.m, limits.range_slots, b,
                        [&](std::span<const unsigned char> stretch) { out.write_all(stretch); });
          }
          if (!side_records.empty()) out.write_all(side_records);
          // Checked after the body and before the header, so a source failure surfaces as
          // MSG_RAISED.
          if (source_failed()) throw IndexError::format(MSG_RAISED);
        },
        [&](std::uint64_t checksum) {
          // The header is made last, once the body's checksum is known.
          return header_v7(s.n, b, image_len, static_cast<std::uint32_t>(side.size()), checksum);
        },
        failed);
    n = s.n;
  });
  return n;
}

std::uint64_t CompactHashIndex::build_to_file(KeySource& keys, output::Output& out, std::uint32_t fingerprint_bits,
                                              const BuildContext& run) {
  HashedKeys pairs(keys);
  return build_to_file(pairs, out, fingerprint_bits, run);
}

std::uint64_t CompactHashIndex::build_to_file(PairSource& pairs, const std::string& path,
                                              std::uint32_t fingerprint_bits, const BuildContext& run) {
  output::Output out(path);
  const std::uint64_t n = build_to_file(pairs, out, fingerprint_bits, run);
  // Commit is reached only when the build returns; a throw leaves the output uncommitted.
  out.commit(run.stop);
  return n;
}

std::uint64_t CompactHashIndex::build_to_file(KeySource& keys, const std::string& path,
                                              std::uint32_t fingerprint_bits, const BuildContext& run) {
  HashedKeys pairs(keys);
  return build_to_file(pairs, path, fingerprint_bits, run);
}

}  // namespace quorvale
