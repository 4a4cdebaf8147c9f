#include "perfect_hash.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "output/output.hpp"
#include "threads.hpp"
#include "utf8.hpp"

namespace quorvale {

namespace perfect_hash {

namespace {

constexpr std::size_t SPILL_BUFFER = 65536;
// The bytes of the finished file written back to the disk between two asks
// of the stop probe.
constexpr std::uint64_t FLUSH_STRETCH = std::uint64_t{32} << 20;

[[noreturn]] void fail_format(const char* message) { throw IndexError::format(message); }

}  // namespace

std::array<unsigned char, HEADER_LEN> header_bytes(std::uint64_t n, std::uint64_t image_len, std::uint32_t side_count,
                                                   std::uint64_t payload_checksum) {
  std::array<unsigned char, HEADER_LEN> h{};
  std::memcpy(h.data(), FRAME.magic.data(), 4);
  store_le64(h.data() + 4, n);
  store_le64(h.data() + 12, image_len);
  store_le32(h.data() + 20, side_count);
  FRAME.seal(h, payload_checksum);
  return h;
}

Spill Spill::create(output::Scratch& scratch) {
  std::string name = scratch.fresh_name("spill");
  File file = scratch.folder().create(name);
  return Spill(scratch, std::move(name), std::move(file));
}

Spill::~Spill() {
  if (!scratch_) return;
  file_ = File();
  try {
    if (scratch_->made()) scratch_->folder().remove(name_);
  } catch (const IndexError&) {
    // Goes with the scratch directory.
  }
}

void Spill::release(std::uint64_t at, std::uint64_t len) noexcept {
  (void)::fallocate(file_.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                    static_cast<off_t>(len));
}

arena::Span replay_span(const StringArena::Prefix& plan, std::uint64_t expected_first_hash, std::uint32_t id,
                        std::string_view key, std::uint64_t& digest, std::uint64_t key_bytes_at) {
  const hash::HashPair h = hash::hash_pair(key);
  if (h.first != expected_first_hash) throw IndexError::build(MSG_REPLAY);
  digest = digest_step(digest, h.second);
  const arena::Span s = StringArena::span_at(plan.prefix, plan.overflow, plan.tag, id);
  if (s.end < s.start || s.end - s.start != key.size()) throw IndexError::build(MSG_REPLAY);
  return {s.start + key_bytes_at, s.end + key_bytes_at};
}

}  // namespace perfect_hash

using namespace perfect_hash;

// ---------------------------------------------------------------------------
// In-memory build.

namespace {

// The arena of keys[order[0]], keys[order[1]], ... sized exactly from their
// lengths before any byte is copied, so that the key bytes are copied once
// and never held twice; the copying is spread over the context's workers, a
// run of ids per claim (the tags, when given, are per input position). Its
// probe is asked before each run and as the bytes are copied.
StringArena assemble_in_order(std::span<const std::string_view> keys, std::span<const std::uint32_t> order,
                              const std::vector<std::uint8_t>* tags_by_position, const BuildContext& context) {
  const StopProbe& stop = context.stop;
  constexpr std::size_t RUN = 1 << 16;
  const std::size_t n = order.size();
  std::optional<SizedArena> sized;
  std::vector<std::uint64_t> run_at((n + RUN - 1) / RUN + 1, 0);
  {
    std::vector<std::uint32_t> lengths(n);
    for (std::size_t i = 0; i < n; ++i) lengths[i] = static_cast<std::uint32_t>(keys[order[i]].size());
    for (std::size_t i = 0; i < n; ++i) run_at[i / RUN + 1] += lengths[i];
    std::vector<std::uint8_t> id_tags;
    if (tags_by_position) {
      id_tags.resize(n);
      for (std::size_t i = 0; i < n; ++i) id_tags[i] = (*tags_by_position)[order[i]];
    }
    sized.emplace(lengths, tags_by_position ? &id_tags : nullptr);
  }
  for (std::size_t r = 1; r < run_at.size(); ++r) run_at[r] += run_at[r - 1];
  stop_if(stop);
  unsigned char* out = sized->key_bytes();
  parallel_claims(run_at.size() - 1, context.workers(), [&](std::size_t r) {
    stop_if(stop);
    Pacer meter(stop);
    unsigned char* at = out + run_at[r];
    const std::size_t end = std::min(n, (r + 1) * RUN);
    for (std::size_t i = r * RUN; i < end; ++i) {
      const std::string_view key = keys[order[i]];
      meter.step(key.size() + 1);
      if (!key.empty()) std::memcpy(at, key.data(), key.size());
      at += key.size();
    }
  });
  return sized->finish();
}

}  // namespace

PerfectHashIndex PerfectHashIndex::build_borrowed(std::span<const std::string_view> keys, bool fingerprints,
                                                  const BuildContext& context) {
  const StopProbe& stop = context.stop;
  // Keys are told apart by their first hash; only keys of one hash are ever
  // compared bytewise. The index is the one sorting every key would give:
  // the hash, the slots and the arena depend on the key set alone, and the
  // side keys are put in byte order here.
  bool too_long = false;
  for (std::string_view k : keys) too_long |= k.size() > UINT32_MAX;
  if (too_long || keys.size() > UINT32_MAX)
    return build_by_sorting(std::vector<std::string_view>(keys.begin(), keys.end()), fingerprints, context);
  if (keys.empty()) {
    std::vector<std::string_view> none;
    return PerfectHashIndex(StringArena::build_exact(none, fingerprints), {}, std::nullopt, 0);
  }
  // Each key as its first hash and position, its tag kept aside.
  std::vector<hash_engine::Pair> pairs = hash_engine::hash_keys(keys, context);
  std::vector<std::uint8_t> tag_in(fingerprints ? pairs.size() : 0);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (fingerprints) tag_in[i] = tag_of(pairs[i]);
    pairs[i].second = i;
  }
  // The keys of one first hash in byte order, repeats dropped: the first
  // represents the hash, the others go to the side table.
  // Each comparison is charged the bytes it may read: a group is the
  // repeats of one key, however long and many.
  const auto by_bytes = [&](std::span<hash_engine::Pair> group, Pacer& meter) -> std::size_t {
    std::sort(group.begin(), group.end(), [&](const hash_engine::Pair& a, const hash_engine::Pair& b) {
      meter.step(std::min(keys[a.second].size(), keys[b.second].size()) + 1);
      return keys[a.second] < keys[b.second];
    });
    const auto end = std::unique(group.begin(), group.end(), [&](const hash_engine::Pair& a, const hash_engine::Pair& b) {
      meter.step(keys[a.second].size() + 1);
      return keys[a.second] == keys[b.second];
    });
    return static_cast<std::size_t>(end - group.begin());
  };
  hash_engine::Slotted s = hash_engine::slot_pairs(pairs, MSG_TOO_MANY, context, by_bytes);
  const std::size_t d = s.m, n = s.n;
  std::vector<std::uint32_t> order;  // slot -> input position, then the side keys
  order.reserve(n);
  order.assign(d, UINT32_MAX);
  hash_engine::check_slots(pairs, d, MSG_NOT_MINIMAL,
                           [&](std::uint64_t slot, std::uint64_t at) { order[slot] = static_cast<std::uint32_t>(at); });
  std::vector<hash_engine::Pair>().swap(pairs);
  std::vector<hash_engine::SideEntry> side_keys = std::move(s.side);
  std::sort(side_keys.begin(), side_keys.end(),
            [&](const hash_engine::SideEntry& a, const hash_engine::SideEntry& b) { return keys[a.second] < keys[b.second]; });
  for (const hash_engine::SideEntry& e : side_keys) order.push_back(static_cast<std::uint32_t>(e.second));
  stop_if(stop);
  StringArena arena = assemble_in_order(keys, order, fingerprints ? &tag_in : nullptr, context);
  std::vector<std::uint32_t>().swap(order);
  std::vector<SideEntry> side(side_keys.size());
  for (std::size_t k = 0; k < side_keys.size(); ++k) side[k] = {side_keys[k].first, static_cast<std::uint32_t>(d + k)};
  std::sort(side.begin(), side.end());
  return PerfectHashIndex(std::move(arena), std::move(side), std::move(*s.mph), n);
}

PerfectHashIndex PerfectHashIndex::build_by_sorting(std::vector<std::string_view> keys, bool fingerprints,
                                                    const BuildContext& context) {
  if (keys.size() >= 2) {
    std::sort(keys.begin(), keys.end());
    stop_if(context.stop);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  if (keys.size() > UINT32_MAX) fail_format(MSG_TOO_MANY);
  for (std::string_view k : keys)
    if (k.size() > UINT32_MAX) fail_format(MSG_TOO_LONG);
  return build_with(std::move(keys), fingerprints, context);
}

PerfectHashIndex PerfectHashIndex::build_with(std::vector<std::string_view> keys, bool fingerprints,
                                              const BuildContext& context) {
  return build_borrowed(keys, fingerprints, context);
}

PerfectHashIndex PerfectHashIndex::build_with(std::vector<std::string> keys, bool fingerprints,
                                              const BuildContext& context) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  return build_borrowed(views, fingerprints, context);
}

PerfectHashIndex PerfectHashIndex::build(std::span<const std::string> keys, const BuildContext& context) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  return build_borrowed(views, false, context);
}

PerfectHashIndex PerfectHashIndex::build(std::span<const std::string_view> keys, const BuildContext& context) {
  return build_borrowed(keys, false, context);
}

// ---------------------------------------------------------------------------
// Lookups.

std::optional<std::uint32_t> PerfectHashIndex::side_lookup(std::uint64_t first_hash,
                                                           std::string_view key) const noexcept {
  if (side_.empty()) return std::nullopt;
  auto it = std::lower_bound(side_.begin(), side_.end(), first_hash,
                             [](const SideEntry& e, std::uint64_t h) { return e.hash < h; });
  for (; it != side_.end() && it->hash == first_hash; ++it) {
    if (it->id >= n_) continue;
    auto e = arena_.entry(it->id);
    if (e && *e == key) return it->id;
  }
  return std::nullopt;
}

std::uint64_t PerfectHashIndex::id_unchecked(std::string_view key) const noexcept {
  const std::uint64_t h0 = hash::hash_pair(key).first;
  if (auto id = side_lookup(h0, key)) return *id;
  return mphf_ ? mphf_->index(h0) : 0;
}

std::optional<std::string_view> PerfectHashIndex::key(std::uint32_t id) const noexcept {
  if (id >= n_) return std::nullopt;
  auto e = arena_.entry(id);
  if (!e || !utf8::valid(*e)) return std::nullopt;
  return e;
}

// ---------------------------------------------------------------------------
// The blob.

PerfectHashIndex::Parts PerfectHashIndex::serialised_parts(const StopProbe& stop) const {
  Parts parts;
  if (mphf_) parts.image = mphf_->to_bytes();
  parts.side.resize(side_.size() * 12);
  for (std::size_t i = 0; i < side_.size(); ++i) {
    store_le64(parts.side.data() + 12 * i, side_[i].hash);
    store_le32(parts.side.data() + 12 * i + 8, side_[i].id);
  }
  BlockHasher hasher;
  // Empty pieces are skipped: an empty vector has no data pointer to hand on.
  if (!parts.image.empty()) hasher.update(parts.image);
  blob::AskingHasher(hasher, stop).update(arena_.bytes().bytes());
  if (!parts.side.empty()) hasher.update(parts.side);
  parts.header = header_bytes(n_, parts.image.size(), static_cast<std::uint32_t>(side_.size()), hasher.finish());
  return parts;
}

std::uint64_t PerfectHashIndex::serialized_len() const noexcept {
  return HEADER_LEN + (mphf_ ? mphf_->byte_len() : 0) + arena_.bytes().size() + 12 * std::uint64_t{side_.size()};
}

PerfectHashIndex PerfectHashIndex::from_shared(blob::SharedBytes bytes, bool verify, const Pause& pause) {
  FRAME.open(bytes.bytes(), verify, pause);
  const unsigned char* b = bytes.data();
  const std::uint64_t L = bytes.size();
  const std::uint64_t n = load_le64(b + 4);
  const std::uint64_t J = load_le64(b + 12);
  const std::uint64_t H = load_le32(b + 20);
  if (n > UINT32_MAX) fail_format("perfect-hash: header claims more than u32::MAX keys");
  if (H > n || (H == n && n > 0)) fail_format("side table length out of range");
  if (12 * H > L) fail_format("side table length out of range");
  const std::uint64_t side_at = L - 12 * H;
  if (J > UINT64_MAX - HEADER_LEN || HEADER_LEN + J > side_at) fail_format("mph length out of range");
  if (!hash_engine::side_ids_are_tail(b + side_at, H, 12, 8, n, pause))
    fail_format("perfect-hash: side-table ids are not the tail id range");
  const std::uint64_t arena_at = HEADER_LEN + J;
  StringArena arena = StringArena::from_shared(
      bytes.slice(static_cast<std::size_t>(arena_at), static_cast<std::size_t>(side_at - arena_at)));
  if (arena.len() != n) fail_format("mph / arena length mismatch");
  std::optional<Mphf> mphf;
  if (n > 0) {
    mphf.emplace(Mphf::from_bytes(std::span<const unsigned char>(b + HEADER_LEN, static_cast<std::size_t>(J)), pause));
    if (mphf->n() != n - H) fail_format("mph / header length mismatch");
  }
  // Copied and sorted only now that every count agrees with the header.
  std::vector<SideEntry> side = hash_engine::take_side<SideEntry>(
      b + side_at, static_cast<std::size_t>(H), 12,
      [](const unsigned char* r) { return SideEntry{load_le64(r), load_le32(r + 8)}; }, std::less<SideEntry>(), pause);
  return PerfectHashIndex(std::move(arena), std::move(side), std::move(mphf), n);
}

// ---------------------------------------------------------------------------
// Streamed build.

namespace {

// Sorts hashes ascending on the context's workers: spread over up to 256
// buckets by their top bits (hashes are uniform, so the buckets come out
// even), each bucket sorted on its own. The spreading is charged to the
// context's probe and it is asked before each bucket, so that no stretch
// without an ask is longer than one bucket's sort.
void sort_hashes(std::vector<std::uint64_t>& v, const BuildContext& context) {
  const StopProbe& stop = context.stop;
  constexpr std::size_t PER_BUCKET = 1 << 14;
  if (v.size() < 2 * PER_BUCKET) {
    std::sort(v.begin(), v.end());
    return;
  }
  const std::size_t k = std::min<std::size_t>(v.size() / PER_BUCKET, 256);
  auto bucket = [k](std::uint64_t h) { return static_cast<std::size_t>((k * (h >> 32)) >> 32); };
  std::size_t start[257], cursor[256];
  {
    Pacer meter(stop);
    hash_engine::partition_in_place(v.data(), v.size(), k, bucket, start, cursor, &meter);
  }
  parallel_claims(k, context.workers(), [&](std::size_t b) {
    stop_if(stop);
    std::sort(v.begin() + static_cast<std::ptrdiff_t>(start[b]), v.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
  });
}

// A writable shared map of a whole file, unmapped with its owner.
class WritableMap {
 public:
  WritableMap(File& file, std::uint64_t len, const StopProbe& stop) : len_(static_cast<std::size_t>(len)) {
    // Reserve the blocks first: writing through the map into a hole the
    // disk cannot fill would be SIGBUS instead of an error. A stretch at a
    // time, asking between stretches: on a memory file system reserving is
    // clearing the pages, some tens of milliseconds a stretch.
    for (std::uint64_t from = 0; from < len; from += FLUSH_STRETCH) {
      stop_if(stop);
      int rc;
      do rc = ::posix_fallocate(file.fd(), static_cast<off_t>(from), static_cast<off_t>(std::min(FLUSH_STRETCH, len - from)));
      while (rc == EINTR);
      if (rc == EOPNOTSUPP || rc == EINVAL) break;  // nothing reserved here: the writes find out
      if (rc != 0) throw IndexError::os(rc);
    }
    file.set_len(len);
    void* p = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
    if (p == MAP_FAILED) throw IndexError::last_os();
    data_ = static_cast<unsigned char*>(p);
  }
  WritableMap(const WritableMap&) = delete;
  WritableMap& operator=(const WritableMap&) = delete;
  ~WritableMap() {
    if (data_) ::munmap(data_, len_);
  }
  unsigned char* data() noexcept { return data_; }
  // Writes [from, to) back to the file; the start is moved down to its page.
  void flush(std::uint64_t from, std::uint64_t to) {
    if (to <= from) return;
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = from - from % page;
    if (::msync(data_ + start, static_cast<std::size_t>(to - start), MS_SYNC) != 0) throw IndexError::last_os();
  }
  void unmap() {
    if (data_ && ::munmap(data_, len_) != 0) {
      data_ = nullptr;
      throw IndexError::last_os();
    }
    data_ = nullptr;
  }

 private:
  unsigned char* data_ = nullptr;
  std::size_t len_;
};

IndexError corrupt_spill() { return IndexError::io(IoKind::InvalidData, "perfect-hash: the spill file is corrupt"); }


// What the first pass keeps of every key, in source order: its length, its
// first hash and (with fingerprints) its tag; and the order digest.
struct FirstPass {
  std::vector<std::uint32_t> lengths;
  std::vector<std::uint64_t> first;
  std::vector<std::uint8_t> tags;
  std::uint64_t digest = 0;
};

FirstPass read_first_pass(const SourceFactory& factory, output::Output& out, bool fingerprints) {
  FirstPass pass;
  std::unique_ptr<KeySource> source = factory();
  // What dead builds left beside the output goes now that the keys are
  // open (a factory opens them only when asked): the clean-up sees them.
  out.clear_leftovers();
  std::string_view key;
  while (source->next(key)) {
    if (key.size() > UINT32_MAX) fail_format(MSG_TOO_LONG);
    const hash::HashPair h = hash::hash_pair(key);
    pass.lengths.push_back(static_cast<std::uint32_t>(key.size()));
    pass.first.push_back(h.first);
    if (fingerprints) pass.tags.push_back(tag_of(h));
    pass.digest = digest_step(pass.digest, h.second);
  }
  return pass;
}

// What the steps between the passes make of the first pass: the hash (its
// image), every position's id, the arena plan and the side table.
struct Placed {
  std::uint64_t m = 0;                   // distinct first hashes: the hash's slots
  std::vector<hash::Repeat> repeats;     // the keys of a first hash met before, by position
  std::vector<std::uint32_t> ids;        // by position
  std::vector<std::uint64_t> rep_hash;   // every first hash that repeats, ascending
  std::vector<std::uint32_t> rep_first;  // the position of its first key
  StringArena::Prefix plan;
  std::vector<unsigned char> image, side_bytes;
};

// The steps between the passes, on the context's workers, asking its probe
// between them and as they go; the first pass's tags are released.
Placed place_keys(FirstPass& pass, bool fingerprints, bool first_hashes_distinct, const BuildContext& context) {
  const StopProbe& stop = context.stop;
  const std::size_t threads = context.workers();
  const std::vector<std::uint64_t>& first = pass.first;
  const std::uint64_t n = first.size();
  Placed p;
  std::vector<std::uint64_t> distinct = first;
  sort_hashes(distinct, context);
  if (std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end()) {
    if (first_hashes_distinct) throw IndexError::build(MSG_MAY_REPEAT);
    std::vector<std::uint64_t>().swap(distinct);
    hash::Collisions split = hash::split_collisions(first);
    distinct = std::move(split.distinct);
    p.repeats = std::move(split.repeats);
  }
  const std::uint64_t m = p.m = distinct.size();
  Mphf mphf = Mphf::build_with_threads(distinct, context);
  std::vector<std::uint64_t>().swap(distinct);
  for (const hash::Repeat& r : p.repeats) p.rep_hash.push_back(r.hash);
  sort_hashes(p.rep_hash, context);
  p.rep_hash.erase(std::unique(p.rep_hash.begin(), p.rep_hash.end()), p.rep_hash.end());
  p.rep_first.assign(p.rep_hash.size(), UINT32_MAX);
  p.ids.assign(static_cast<std::size_t>(n), MISSING);
  // Every position's slot, a run of positions per claim; each slot may be
  // taken once (a bit per slot, set atomically). A hash that repeats has
  // one position outside the repeats, which records itself in rep_first.
  constexpr std::uint64_t RUN = 1 << 16;
  std::vector<std::uint64_t> taken(static_cast<std::size_t>((m + 63) / 64), 0);
  parallel_claims(static_cast<std::size_t>((n + RUN - 1) / RUN), threads, [&](std::size_t r) {
    stop_if(stop);
    const std::uint64_t from = r * RUN, to = std::min(n, from + RUN);
    auto next_repeat = std::lower_bound(p.repeats.begin(), p.repeats.end(), from,
                                        [](const hash::Repeat& x, std::uint64_t at) { return x.position < at; });
    for (std::uint64_t at = from; at < to; ++at) {
      if (next_repeat != p.repeats.end() && next_repeat->position == at) {
        ++next_repeat;
        continue;
      }
      const std::uint64_t slot = mphf.index(first[at]);
      if (slot >= m) fail_format(MSG_NOT_MINIMAL);
      const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
      if (std::atomic_ref<std::uint64_t>(taken[static_cast<std::size_t>(slot >> 6)]).fetch_or(bit) & bit)
        fail_format(MSG_NOT_MINIMAL);
      p.ids[at] = static_cast<std::uint32_t>(slot);
      if (!p.rep_hash.empty()) {
        auto it = std::lower_bound(p.rep_hash.begin(), p.rep_hash.end(), first[at]);
        if (it != p.rep_hash.end() && *it == first[at])
          p.rep_first[it - p.rep_hash.begin()] = static_cast<std::uint32_t>(at);
      }
    }
  });
  std::vector<std::uint64_t>().swap(taken);
  for (std::size_t k = 0; k < p.repeats.size(); ++k) p.ids[p.repeats[k].position] = static_cast<std::uint32_t>(m + k);
  std::vector<std::uint32_t> len_by_id(static_cast<std::size_t>(n), 0);
  std::vector<std::uint8_t> tag_by_id(fingerprints ? static_cast<std::size_t>(n) : 0, 0);
  parallel_claims(static_cast<std::size_t>((n + RUN - 1) / RUN), threads, [&](std::size_t r) {
    stop_if(stop);
    const std::uint64_t from = r * RUN, to = std::min(n, from + RUN);
    for (std::uint64_t at = from; at < to; ++at) {
      len_by_id[p.ids[at]] = pass.lengths[at];
      if (fingerprints) tag_by_id[p.ids[at]] = pass.tags[at];
    }
  });
  std::vector<std::uint8_t>().swap(pass.tags);
  p.plan = StringArena::prefix_for_lengths(len_by_id, fingerprints ? &tag_by_id : nullptr);
  std::vector<SideEntry> side(p.repeats.size());
  for (std::size_t k = 0; k < p.repeats.size(); ++k)
    side[k] = {p.repeats[k].hash, static_cast<std::uint32_t>(m + k)};
  {
    auto look = [&] { stop_if(stop); };
    hash_engine::sort_pausing(side, std::less<SideEntry>{}, Pause(look));
  }
  p.side_bytes.resize(side.size() * 12);
  for (std::size_t i = 0; i < side.size(); ++i) {
    store_le64(p.side_bytes.data() + 12 * i, side[i].hash);
    store_le32(p.side_bytes.data() + 12 * i + 8, side[i].id);
  }
  p.image = mphf.to_bytes();
  return p;
}

// Where the output's sections start: the image at HEADER_LEN, the arena's
// prefix at A, the key bytes (T of them) at B, the side table at C; L bytes
// in all.
struct Sections {
  std::uint64_t H, T, A, B, C, L;
  explicit Sections(const Placed& p)
      : H(p.repeats.size()),
        T(p.plan.total),
        A(HEADER_LEN + p.image.size()),
        B(A + p.plan.prefix.size()),
        C(B + T + p.plan.overflow.size()),
        L(C + 12 * H) {}
};

// The second pass straight into the output: every key's bytes copied to its
// span. Returns the keys replayed; `digest` their order digest.
std::uint64_t replay_direct(const SourceFactory& factory, const FirstPass& pass, const Placed& p, const Sections& at,
                            unsigned char* out, std::uint64_t& digest) {
  const std::uint64_t n = pass.first.size();
  std::uint64_t count = 0;
  std::unique_ptr<KeySource> source = factory();
  std::string_view key;
  while (source->next(key)) {
    if (count == n) throw IndexError::build(MSG_REPLAY);
    const arena::Span s = replay_span(p.plan, pass.first[count], p.ids[count], key, digest, at.B);
    if (!key.empty()) std::memcpy(out + s.start, key.data(), key.size());
    ++count;
  }
  return count;
}

// The windows of a windowed second pass: the key bytes cut into windows of
// `window` bytes, a key in the window its span starts in. Each window has a
// region of the spill file, which holds its keys' records (the id, then the
// key's bytes) in the order they come.
struct Windows {
  std::uint64_t window, count;
  std::vector<std::uint64_t> size;       // the bytes of each window's records
  std::vector<std::uint64_t> region;     // where its region of the spill starts
  std::vector<std::uint32_t> first_id;   // its keys' first id (spans start in id order)

  Windows(const Placed& p, std::uint64_t n, std::uint64_t window_)
      : window(window_),
        count((p.plan.total + window_ - 1) / window_),
        size(static_cast<std::size_t>(count), 0),
        region(static_cast<std::size_t>(count), 0),
        first_id(static_cast<std::size_t>(count), 0) {
    for (std::uint64_t id = 0; id < n; ++id) {
      const arena::Span s = StringArena::span_at(p.plan.prefix, p.plan.overflow, p.plan.tag, id);
      const std::uint64_t w = std::min(s.start / window, count - 1);
      size[static_cast<std::size_t>(w)] += 4 + (s.end - s.start);
      if (w + 1 < count) ++first_id[static_cast<std::size_t>(w + 1)];
    }
    for (std::size_t w = 1; w < size.size(); ++w) {
      region[w] = region[w - 1] + size[w - 1];
      first_id[w] += first_id[w - 1];
    }
  }
  std::size_t of_id(std::uint32_t id) const {
    return static_cast<std::size_t>(std::upper_bound(first_id.begin(), first_id.end(), id) - first_id.begin() - 1);
  }
};

// Writes the records of the second pass into their windows' regions of the
// spill file, SPILL_BUFFER bytes of a window at a time; remembers where each
// write starts, so that a window's writes can be read back on workers.
class SpillWriter {
 public:
  SpillWriter(Spill& spill, const Windows& windows)
      : spill_(spill),
        windows_(windows),
        written_(windows.size.size(), 0),
        buffers_(windows.size.size()),
        blocks_(windows.size.size()) {}
  void add(std::size_t w, std::uint32_t id, std::string_view key) {
    std::vector<unsigned char>& buf = buffers_[w];
    unsigned char rec[4];
    store_le32(rec, id);
    buf.insert(buf.end(), rec, rec + 4);
    buf.insert(buf.end(), key.begin(), key.end());
    if (buf.size() >= SPILL_BUFFER) write_out(w);
  }
  // Every buffer written out; then the buffers are gone.
  void finish() {
    for (std::size_t w = 0; w < buffers_.size(); ++w) write_out(w);
    std::vector<std::vector<unsigned char>>().swap(buffers_);
  }
  std::uint64_t written(std::size_t w) const { return written_[w]; }
  const std::vector<std::uint64_t>& blocks(std::size_t w) const { return blocks_[w]; }

 private:
  void write_out(std::size_t w) {
    std::vector<unsigned char>& buf = buffers_[w];
    if (buf.empty()) return;
    if (written_[w] + buf.size() > windows_.size[w]) throw corrupt_spill();
    blocks_[w].push_back(written_[w]);
    spill_.file().write_all_at(buf, windows_.region[w] + written_[w]);
    written_[w] += buf.size();
    buf.clear();
  }

  Spill& spill_;
  const Windows& windows_;
  std::vector<std::uint64_t> written_;
  std::vector<std::vector<unsigned char>> buffers_;
  std::vector<std::vector<std::uint64_t>> blocks_;  // where each write of whole records starts
};

// Copies the records of spill bytes [pos, end) to their spans in the key
// bytes at `key_bytes` (T of them, n keys) through a 64 KiB buffered reader;
// the records must end exactly at `end`.
void copy_records(Spill& spill, std::uint64_t pos, const std::uint64_t end, const StringArena::Prefix& plan,
                  std::uint64_t n, unsigned char* key_bytes) {
  const std::uint64_t T = plan.total;
  std::vector<unsigned char> buf(SPILL_BUFFER);
  std::size_t have = 0, at = 0;
  auto fill = [&](std::size_t need) {
    if (have - at >= need) return;
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    at = 0;
    const std::uint64_t want = std::min<std::uint64_t>(buf.size() - have, end - pos);
    if (have + want < need) throw corrupt_spill();
    spill.file().read_exact_at(std::span<unsigned char>(buf.data() + have, static_cast<std::size_t>(want)), pos);
    pos += want;
    have += static_cast<std::size_t>(want);
  };
  std::uint64_t left = end - pos;
  while (left > 0) {
    if (left < 4) throw corrupt_spill();
    fill(4);
    const std::uint32_t id = load_le32(buf.data() + at);
    at += 4;
    left -= 4;
    if (id >= n) throw corrupt_spill();
    const arena::Span s = StringArena::span_at(plan.prefix, plan.overflow, plan.tag, id);
    const std::uint64_t len = s.end - s.start;
    if (s.end < s.start || s.end > T || len > left) throw corrupt_spill();
    unsigned char* dst = key_bytes + s.start;
    std::uint64_t done = 0;
    while (done < len) {
      if (at == have) {
        // Long keys are read straight into the map.
        const std::uint64_t direct = len - done;
        if (direct >= buf.size()) {
          if (pos + direct > end) throw corrupt_spill();
          spill.file().read_exact_at(std::span<unsigned char>(dst + done, static_cast<std::size_t>(direct)), pos);
          pos += direct;
          done += direct;
          break;
        }
        fill(1);
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(have - at, len - done));
      std::memcpy(dst + done, buf.data() + at, take);
      at += take;
      done += take;
    }
    left -= len;
  }
}

// The second pass through windows: each key's record goes to the region of
// its window in a spill file; once every key is in, the windows are filled
// one after the other and each flushed to the file before the next, so the
// dirty pages of the map stay about a window. Returns the keys replayed;
// `digest` their order digest.
std::uint64_t replay_windowed(const SourceFactory& factory, const FirstPass& pass, const Placed& p, const Sections& at,
                              std::uint64_t window, output::Scratch& scratch, WritableMap& map,
                              const BuildContext& context, std::uint64_t& digest) {
  const std::uint64_t n = pass.first.size();
  const Windows windows(p, n, window);
  Spill spill = Spill::create(scratch);
  SpillWriter writer(spill, windows);
  std::uint64_t count = 0;
  {
    std::unique_ptr<KeySource> source = factory();
    std::string_view key;
    while (source->next(key)) {
      if (count == n) throw IndexError::build(MSG_REPLAY);
      // What replay_span checks, from the first pass's own records (read
      // in order) rather than the offset table (read at random).
      const hash::HashPair h = hash::hash_pair(key);
      if (h.first != pass.first[count] || key.size() != pass.lengths[count]) throw IndexError::build(MSG_REPLAY);
      digest = digest_step(digest, h.second);
      const std::uint32_t id = p.ids[count];
      writer.add(windows.of_id(id), id, key);
      ++count;
    }
  }
  if (count != n) return count;
  writer.finish();
  unsigned char* key_bytes = map.data() + at.B;
  for (std::size_t w = 0; w < windows.size.size(); ++w) {
    stop_if(context.stop);
    if (writer.written(w) != windows.size[w]) throw corrupt_spill();
    // The window's blocks hold whole records and fill disjoint spans, so
    // they are copied on workers, each through its own reader.
    const std::vector<std::uint64_t>& starts = writer.blocks(w);
    parallel_claims(starts.size(), context.workers(), [&](std::size_t k) {
      const std::uint64_t from = starts[k], to = k + 1 < starts.size() ? starts[k + 1] : windows.size[w];
      if (to < from) throw corrupt_spill();
      copy_records(spill, windows.region[w] + from, windows.region[w] + to, p.plan, n, key_bytes);
    });
    map.flush(at.B + w * window, at.B + std::min((w + 1) * window, at.T));
    spill.release(windows.region[w], windows.size[w]);
  }
  return count;
}

// Equal keys share their first hash, so only the runs of repeated hashes
// can hold a key twice; each run is sorted to find one.
void check_repeats(const Placed& p, const unsigned char* key_bytes) {
  if (p.repeats.empty()) return;
  std::vector<hash::Repeat> by_hash = p.repeats;
  std::sort(by_hash.begin(), by_hash.end(), [](const hash::Repeat& a, const hash::Repeat& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
  });
  auto bytes_of = [&](std::uint32_t id) {
    const arena::Span s = StringArena::span_at(p.plan.prefix, p.plan.overflow, p.plan.tag, id);
    return std::string_view(reinterpret_cast<const char*>(key_bytes) + s.start, s.end - s.start);
  };
  std::vector<std::string_view> run;
  for (std::size_t i = 0; i < by_hash.size();) {
    const std::uint64_t h = by_hash[i].hash;
    const std::size_t r = std::lower_bound(p.rep_hash.begin(), p.rep_hash.end(), h) - p.rep_hash.begin();
    run.assign(1, bytes_of(p.ids[p.rep_first[r]]));
    for (; i < by_hash.size() && by_hash[i].hash == h; ++i) run.push_back(bytes_of(p.ids[by_hash[i].position]));
    std::sort(run.begin(), run.end());
    if (std::adjacent_find(run.begin(), run.end()) != run.end()) throw IndexError::build(MSG_REPEATED);
  }
}

// The header's fields, then both checksums over the file as it lies in the
// map; the map written back a stretch at a time, asking between stretches
// (a large file takes a while to reach the disk), and unmapped.
void seal_and_flush(WritableMap& map, std::uint64_t n, const Sections& at, const StopProbe& stop) {
  unsigned char* out = map.data();
  const auto header = header_bytes(n, at.A - HEADER_LEN, static_cast<std::uint32_t>(at.H), 0);
  std::memcpy(out, header.data(), header.size());
  {
    const auto look = [&] { stop_if(stop); };
    const Pause pause(look);
    FRAME.seal_blob(std::span<unsigned char>(out, static_cast<std::size_t>(at.L)), pause);
  }
  for (std::uint64_t from = 0; from < at.L; from += FLUSH_STRETCH) {
    stop_if(stop);
    map.flush(from, std::min(at.L, from + FLUSH_STRETCH));
  }
  map.unmap();
}

}  // namespace

std::uint64_t PerfectHashIndex::build_to_file(const SourceFactory& factory, const std::string& path, bool fingerprints,
                                              const BuildContext& run, bool first_hashes_distinct) {
  output::Output out(path);
  const std::uint64_t n = build_to_file(factory, out, fingerprints, run, first_hashes_distinct);
  out.commit(run.stop);
  return n;
}

std::uint64_t PerfectHashIndex::build_to_file(const SourceFactory& factory, output::Output& out, bool fingerprints,
                                              const BuildContext& run, bool first_hashes_distinct) {
  const StopProbe& stop = run.stop;
  const std::uint64_t window = std::max<std::uint64_t>(run.limits.window, 1);

  FirstPass pass = read_first_pass(factory, out, fingerprints);
  if (stop()) fail_format(MSG_RAISED);
  const std::uint64_t n = pass.first.size();
  if (n > UINT32_MAX) fail_format(MSG_TOO_MANY);
  if (n == 0) {
    build_with(std::vector<std::string_view>{}, fingerprints, run).save(out, stop);
    return 0;
  }

  // The steps between the passes read no key: they run through the run's
  // runner, in place there.
  std::optional<Placed> placed;
  run.run_offline([&] {
    placed.emplace(place_keys(pass, fingerprints, first_hashes_distinct, run.with_runner(on_this_thread)));
  });
  stop_if(stop);
  const Placed& p = *placed;
  const Sections at(p);
  if (at.L > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw IndexError::io_kind(IoKind::OutOfMemory);

  output::Scratch& scratch = out.scratch();
  return out.stage([&](File& file) -> std::uint64_t {
    WritableMap map(file, at.L, stop);
    unsigned char* bytes = map.data();
    std::memcpy(bytes + HEADER_LEN, p.image.data(), p.image.size());
    std::memcpy(bytes + at.A, p.plan.prefix.data(), p.plan.prefix.size());
    if (!p.plan.overflow.empty()) std::memcpy(bytes + at.B + at.T, p.plan.overflow.data(), p.plan.overflow.size());
    if (!p.side_bytes.empty()) std::memcpy(bytes + at.C, p.side_bytes.data(), p.side_bytes.size());
    std::vector<unsigned char>().swap(placed->image);
    std::vector<unsigned char>().swap(placed->side_bytes);

    std::uint64_t digest = 0;
    const std::uint64_t count =
        at.T <= window ? replay_direct(factory, pass, p, at, bytes, digest)
                       : replay_windowed(factory, pass, p, at, window, scratch, map, run, digest);
    std::vector<std::uint32_t>().swap(pass.lengths);
    if (count != n || digest != pass.digest) throw IndexError::build(MSG_REPLAY);

    run.run_offline([&] { check_repeats(p, bytes + at.B); });
    if (stop()) fail_format(MSG_RAISED);
    run.run_offline([&] { seal_and_flush(map, n, at, stop); });
    return n;
  }, stop);
}

}  // namespace quorvale
