/*
 * Builds, serialises and parses the closed-hash blob. The blob is a header from header_bytes, then
 * the minimal perfect hash image, then 20-byte side records. The in-memory build hands pairs to
 * the hash engine, which slots them and checks that the result is minimal and perfect. The
 * streamed build settles pairs through compact_hash scratch files, walks the representatives to
 * check slots and collect the side table, and writes the payload before a header that carries its
 * checksum. from_bytes checks every header field against the blob length before it parses the hash
 * or copies side records.
 */
#include "closed_hash.hpp"

#include <cstring>

#include "compact_hash/scratch.hpp"
#include "threads.hpp"

namespace quorvale {

namespace closed_hash {

namespace {

// Marked [[noreturn]] so that each check below can be a single if with no else branch.
[[noreturn]] void fail_format(const char* message) { throw IndexError::format(message); }

}  // namespace

std::array<unsigned char, HEADER_LEN> header_bytes(std::uint64_t n, std::uint64_t image_len, std::uint32_t side,
                                                   std::uint64_t payload) {
  // The array starts zeroed, and the bytes from 24 up to the 36-byte header length are left to
  // FRAME.seal, which is given the payload checksum.
  std::array<unsigned char, HEADER_LEN> h{};
  std::memcpy(h.data(), FRAME.magic.data(), 4);
  store_le64(h.data() + 4, n);
  store_le64(h.data() + 12, image_len);
  store_le32(h.data() + 20, side);
  FRAME.seal(h, payload);
  return h;
}

}  // namespace closed_hash

using namespace closed_hash;

ClosedHashIndex ClosedHashIndex::build_from_pairs(std::vector<hash::HashPair> pairs, const BuildContext& context) {
  hash_engine::Slotted s = hash_engine::slot_pairs(pairs, MSG_TOO_MANY, context, {});
  // Empty input gives no hash and no side table, and returns before the slot check, which would
  // have nothing to check.
  if (s.n == 0) return ClosedHashIndex({}, std::nullopt, 0);
  // The per-slot callback does nothing because the closed kind stores no fingerprint per slot; the
  // compact build writes its fingerprints at this point.
  hash_engine::check_slots(pairs, s.m, MSG_NOT_MINIMAL, [](std::uint64_t, std::uint64_t) {});
  // Swapping with an empty vector releases the pairs' capacity before the index is constructed,
  // which clear() would not do.
  std::vector<hash::HashPair>().swap(pairs);
  return ClosedHashIndex(std::move(s.side), std::move(s.mph), s.n);
}

ClosedHashIndex ClosedHashIndex::build(std::span<const std::string_view> keys, const BuildContext& context) {
  return build_from_pairs(hash_engine::hash_keys(keys, context), context);
}

std::uint64_t ClosedHashIndex::build_to_file(hash_engine::PairSource& pairs, const std::string& path,
                                            const BuildContext& run) {
  output::Output out(path);
  const std::uint64_t n = build_to_file(pairs, out, run);
  // The file is committed only after the build has returned, so a build that throws leaves nothing
  // committed.
  out.commit(run.stop);
  return n;
}

std::uint64_t ClosedHashIndex::build_to_file(KeySource& keys, output::Output& out, const BuildContext& run) {
  compact_hash::HashedKeys pairs(keys);
  return build_to_file(pairs, out, run);
}

std::uint64_t ClosedHashIndex::build_to_file(hash_engine::PairSource& pairs, output::Output& out,
                                            const BuildContext& run) {
  using compact_hash::Pair;
  using compact_hash::Scratch;
  const StopProbe& failed = run.stop;
  Scratch scratch(out.scratch(), run);
  std::vector<Pair> buffer;
  compact_hash::intake(pairs, scratch, run, buffer);
  // The probe is first asked here, after the stream has ended and before any offline stage.
  stop_if(failed);

  std::uint64_t n = 0;
  compact_hash::run_offline(run, scratch, [&] {
    compact_hash::Settled s = compact_hash::settle(scratch, std::move(buffer), MSG_TOO_MANY);
    const std::uint64_t m = s.m;
    // The slot check and the side table in one walk; slots are evaluated a
    // block of representatives at a time.
    std::vector<SideEntry> side;
    // Without a hash, the input was empty: there are no slots to check and the side table stays
    // empty.
    if (s.mph) {
      hash_engine::SlotsTaken taken(m, MSG_NOT_MINIMAL);
      compact_hash::Source source = s.pairs.source();
      Pacer meter(failed);
      const std::vector<Pair> side_pairs = compact_hash::walk_representatives(
          source, &*s.mph,
          [&](std::span<const std::uint64_t> slots, std::span<const std::uint64_t>) {
            // Each representative's slot is handed to taken, which is built to fail with
            // MSG_NOT_MINIMAL.
            for (std::uint64_t slot : slots) taken.take(slot);
            stop_if(failed);
          },
          meter);
      side.reserve(side_pairs.size());
      // Side ids count up from m in walk order, so side keys take the ids just above the hash's
      // slots. For example, m = 5 with two side pairs gives ids 5 and 6. from_bytes later requires
      // exactly this tail range.
      for (const Pair& p : side_pairs) side.push_back({p.first, p.second, static_cast<std::uint32_t>(m + side.size())});
    }
    // Drops the settled pairs before the side records and the file are produced.
    s.pairs = {};
    const std::vector<unsigned char> side_records = compact_hash::side_bytes(side);
    const Mphf* mph = s.mph ? &*s.mph : nullptr;
    // An image length of 0 without a hash keeps the header consistent with an empty payload.
    const std::uint64_t image_len = mph ? mph->byte_len() : 0;
    // The payload goes first through a hashing writer. The header closure then gets the finished
    // checksum, and HEADER_LEN sizes the header.
    compact_hash::write_streamed<HEADER_LEN>(
        out,
        [&](Hashed<BufWriter>& out) {
          if (mph) mph->write_into(out);
          if (!side_records.empty()) out.write_all(side_records);
          stop_if(failed);
        },
        [&](std::uint64_t checksum) {
          return header_bytes(s.n, image_len, static_cast<std::uint32_t>(side.size()), checksum);
        },
        failed);
    // n is set only inside the offline run, after the file has been written.
    n = s.n;
  });
  return n;
}

std::uint64_t ClosedHashIndex::build_to_file(KeySource& keys, const std::string& path,
                                            const BuildContext& run) {
  compact_hash::HashedKeys pairs(keys);
  return build_to_file(pairs, path, run);
}

ClosedHashIndex::Parts ClosedHashIndex::serialised_parts() const {
  // No fingerprint table for the checksum to go over: nothing to ask.
  compact_hash::Payload p = compact_hash::payload_of(mphf(), {}, side_, nothing_to_stop);
  auto header = header_bytes(n_, p.image.size(), static_cast<std::uint32_t>(side_.size()), p.checksum);
  return {std::move(p.image), header, std::move(p.side)};
}

std::uint64_t ClosedHashIndex::serialized_len() const noexcept {
  // Header, image and 20-byte side records, with no fingerprint table in this kind.
  return HEADER_LEN + (mph_ ? mph_->byte_len() : 0) + compact_hash::SIDE_RECORD * std::uint64_t{side_.size()};
}

ClosedHashIndex ClosedHashIndex::from_bytes(std::span<const unsigned char> bytes, const Pause& pause) {
  // true always verifies the payload checksum.
  FRAME.open(bytes, true, pause);
  const unsigned char* b = bytes.data();
  const std::uint64_t L = bytes.size();
  const std::uint64_t n = load_le64(b + 4);
  const std::uint64_t J = load_le64(b + 12);
  const std::uint64_t H = load_le32(b + 20);
  // Ids are u32, so a larger n cannot be mapped.
  if (n > UINT32_MAX) fail_format("closed-hash: header claims more than u32::MAX keys");
  // H must be below n unless both are 0. For example, n = 3 with H = 3 is rejected because that
  // would leave no key in the hash. H fits in u32, so the product cannot overflow.
  if (H > n || (H == n && n > 0) || compact_hash::SIDE_RECORD * H > L) fail_format("side table length out of range");
  // The side records occupy the end of the blob.
  const std::uint64_t side_at = L - compact_hash::SIDE_RECORD * H;
  // The image must exactly fill the gap between the header and the side records. The first test
  // stops the addition from overflowing.
  if (J > UINT64_MAX - HEADER_LEN || HEADER_LEN + J != side_at) fail_format("mph length out of range");
  // The side ids must be the tail range n - H up to n, as the build assigns them.
  if (!hash_engine::side_ids_are_tail(b + side_at, H, compact_hash::SIDE_RECORD, 16, n, pause))
    fail_format("closed-hash: side-table ids are not the tail id range");
  std::optional<Mphf> mph;
  if (n > 0) {
    mph.emplace(Mphf::from_bytes(std::span<const unsigned char>(b + HEADER_LEN, static_cast<std::size_t>(J)), pause));
    // For example, n = 10 and H = 2 requires a hash over exactly 8 keys.
    if (mph->n() != n - H) fail_format("mph / header length mismatch");
  }
  // Copied and sorted only now that the hash's count agrees with the header.
  std::vector<SideEntry> side = compact_hash::read_side(b + side_at, static_cast<std::size_t>(H), pause);
  return ClosedHashIndex(std::move(side), std::move(mph), n);
}

ClosedHashIndex ClosedHashIndex::load(const std::string& path, const Pause& pause) {
  // The file's bytes are released once parsed; the index keeps the file.
  output::Input in(path);
  // The bytes read from the file are temporary and released once from_bytes has copied what the
  // index keeps.
  ClosedHashIndex index = from_bytes(blob::SharedBytes::read_file(in, pause).bytes(), pause);
  // The index holds the input file after the parse.
  index.keep_source(in.hold());
  return index;
}

}  // namespace quorvale
