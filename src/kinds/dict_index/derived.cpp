// The samples, tie resolver and raw routing table a dictionary derives from
// its heads, each on first need.
#include <algorithm>

#include "dict_index/internal.hpp"
#include "dict_index/layout.hpp"
#include "utf8.hpp"

namespace quorvale::dict_index {

Derived::Derived(std::uint64_t blocks)
    : blocks_(blocks),
      chunks_((blocks >> CHUNK_SHIFT) + ((blocks & ((std::uint64_t{1} << CHUNK_SHIFT) - 1)) != 0)),
      // Only the chunks a search reaches are ever written: the rest of the
      // table stays untouched address space.
      samples_(Pages<std::uint64_t>::allocate(static_cast<std::size_t>(blocks))),
      ready_(std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(chunks_))) {
  if (blocks == 0) complete_.store(true, std::memory_order_relaxed);
}

void Derived::derive_locked(const dict_index::Layout& d, std::uint64_t chunk) const {
  if (ready_[chunk].load(std::memory_order_relaxed)) return;
  const std::uint64_t lo = chunk << CHUNK_SHIFT;
  const std::uint64_t hi = std::min(blocks_, lo + (std::uint64_t{1} << CHUNK_SHIFT));
  derive_samples(d.heads.bytes(), d.head_ends, lo, hi, d.head_prefix, samples_.data());
  ready_[chunk].store(true, std::memory_order_release);
  if (++derived_chunks_ == chunks_) complete_.store(true, std::memory_order_release);
}

void Derived::derive_chunk(const dict_index::Layout& d, std::uint64_t chunk) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  derive_locked(d, chunk);
}

std::span<const std::uint64_t> Derived::all(const dict_index::Layout& d) const {
  if (!complete_.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint64_t c = 0; c < chunks_; ++c) derive_locked(d, c);
  }
  return {samples_.data(), static_cast<std::size_t>(blocks_)};
}

const ties::Ties* Derived::ties(const dict_index::Layout& d) const {
  std::call_once(ties_once_, [&] { ties_ = derive_ties(d); });
  return ties_.get();
}

bool Derived::ordered(const dict_index::Layout& d) const {
  if (ordered_known_) return true;
  std::call_once(ordered_once_, [&] { ordered_ = d.head_disorder() == nullptr; });
  return ordered_;
}

const Derived::TieRoots* Derived::tie_roots(const dict_index::Layout& d) const {
  std::call_once(tie_roots_once_, [&] {
    // Samples that descend somewhere (heads out of order) could end a tie
    // elsewhere than the searches over them do.
    const std::span<const std::uint64_t> samples = all(d);
    if (!std::is_sorted(samples.begin(), samples.end())) return;
    const auto spans = ties::Ties::find_roots(samples, [&](std::uint64_t i) { return d.head(i); });
    if (!spans || spans->empty()) return;
    auto t = std::make_unique<TieRoots>();
    t->roots.reserve(spans->size());
    t->ends.reserve(spans->size());
    for (const ties::Ties::Span& r : *spans) {
      t->roots.push_back(r.first);
      t->ends.push_back(r.end);
    }
    t->once = std::make_unique<std::once_flag[]>(spans->size());
    t->tries = std::make_unique<std::unique_ptr<ties::Ties>[]>(spans->size());
    t->landed = std::make_unique<std::atomic<std::uint32_t>[]>(spans->size());
    tie_roots_ = std::move(t);
  });
  return tie_roots_.get();
}

const ties::Ties* Derived::tie(const dict_index::Layout& d, std::size_t r) const {
  const TieRoots& t = *tie_roots_;
  std::atomic<std::uint32_t>& landed = t.landed[r];
  if (landed.load(std::memory_order_relaxed) < TIE_WARM &&
      landed.fetch_add(1, std::memory_order_relaxed) + 1 < TIE_WARM)
    return nullptr;
  std::call_once(t.once[r], [&] {
    // The tie alone: its trie is the one the whole resolver would hold. Over
    // heads in order it finds the block the search over them finds; a tie
    // whose heads do not ascend (damaged data) keeps that search.
    const std::uint64_t u = t.roots[r];
    ByteSpan before = d.head(u);
    for (std::uint64_t b = u + 1; b < t.ends[r]; ++b) {
      const ByteSpan h = d.head(b);
      if (compare_bytes(before, h) >= 0) return;
      before = h;
    }
    auto trie = ties::Ties::derive(all(d).subspan(u, t.ends[r] - u), [&](std::uint64_t i) { return d.head(u + i); });
    if (!trie) panic("a tie with a root gets a trie");
    t.tries[r] = std::make_unique<ties::Ties>(std::move(*trie));
  });
  return t.tries[r].get();
}

const RawRoute* Derived::raw(const dict_index::Layout& d) const {
  std::call_once(raw_once_, [&] { raw_ = d.raw_route(); });
  return raw_.get();
}

namespace {

// The 8 bytes from byte p of a coded head spelled back to UTF-8, zero padded,
// big-endian, spelling no further than they reach; nothing at a code that
// names no character before then.
std::optional<std::uint64_t> spelled_word(const charcode::CharCode& code, ByteSpan coded, std::uint64_t p) {
  const std::uint64_t stop = p + 8;
  std::uint64_t word = 0, at = 0;
  code.list();
  for (std::size_t i = 0; i < coded.size() && at < stop;) {
    const std::optional<std::uint32_t> next = code.next_form(coded.data(), coded.size(), i);
    if (!next) return std::nullopt;
    std::uint32_t form = *next;  // UTF-8 bytes, the first lowest
    const unsigned len = utf8::len_of(static_cast<unsigned char>(form));
    for (unsigned k = 0; k < len; ++k, ++at, form >>= 8)
      if (at >= p && at < stop) word |= std::uint64_t{form & 0xFF} << (8 * (7 - (at - p)));
  }
  return word;
}

}  // namespace

const std::string* Derived::raw_prefix(const dict_index::Layout& d) const {
  std::call_once(raw_prefix_once_, [&] {
    if (!d.chars || blocks_ == 0 || !ordered(d)) return;
    std::string first, last;
    if (!spell_into(*d.chars, d.head(0), first, SIZE_MAX) || !spell_into(*d.chars, d.head(blocks_ - 1), last, SIZE_MAX))
      return;
    const std::size_t p = std::min<std::size_t>(common_prefix(bytes_of(first), bytes_of(last)), MAX_HEAD_PREFIX);
    // Untouched until searches reach them, like the samples.
    raw_samples_ = Pages<std::uint64_t>::allocate(static_cast<std::size_t>(blocks_));
    raw_state_ = std::make_unique<std::atomic<std::uint8_t>[]>(static_cast<std::size_t>(raw_chunks()));
    first.resize(p);
    raw_prefix_ = std::move(first);
  });
  return raw_prefix_ ? &*raw_prefix_ : nullptr;
}

std::optional<std::uint64_t> Derived::derive_raw(const dict_index::Layout& d, std::uint64_t i) const {
  const std::uint64_t chunk = i >> RAW_CHUNK_SHIFT;
  const std::size_t p = raw_prefix_->size();
  // One thread spells a chunk; the others meanwhile spell just the head
  // they need, so no sample is written once its chunk reads as spelled. A
  // chunk with a head that cannot be spelled (damaged data) is spelled a
  // block at a time, each time: a search that probes that head takes the
  // coded route, the others answer as before.
  std::uint8_t state = RAW_UNSPELLED;
  if (!raw_state_[chunk].compare_exchange_strong(state, RAW_SPELLING, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
    if (state == RAW_SPELLED) return std::atomic_ref<std::uint64_t>(raw_samples_.data()[i]).load(std::memory_order_relaxed);
    return spelled_word(*d.chars, d.head(i), p);
  }
  const std::uint64_t lo = chunk << RAW_CHUNK_SHIFT;
  const std::uint64_t hi = std::min(blocks_, lo + (std::uint64_t{1} << RAW_CHUNK_SHIFT));
  for (std::uint64_t b = lo; b < hi; ++b) {
    const std::optional<std::uint64_t> word = spelled_word(*d.chars, d.head(b), p);
    if (!word) {
      raw_state_[chunk].store(RAW_DAMAGED, std::memory_order_release);
      return spelled_word(*d.chars, d.head(i), p);
    }
    std::atomic_ref<std::uint64_t>(raw_samples_.data()[b]).store(*word, std::memory_order_relaxed);
  }
  raw_state_[chunk].store(RAW_SPELLED, std::memory_order_release);
  if (raw_spelled_.fetch_add(1, std::memory_order_acq_rel) + 1 == raw_chunks())
    raw_complete_.store(true, std::memory_order_release);
  return std::atomic_ref<std::uint64_t>(raw_samples_.data()[i]).load(std::memory_order_relaxed);
}

}  // namespace quorvale::dict_index
