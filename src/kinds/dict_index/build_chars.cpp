// The character-code road of a build: whether the keys should be spelled in
// a character code, and the build over the spelled keys.
#include <cstring>

#include "dict_index/layout.hpp"
#include "dict_index/build_internal.hpp"

namespace quorvale {

using dict_index::Layout;
namespace dict_index {

ByteCount count_bytes(std::span<const Key> keys) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  ByteCount c;
  for (const Key k : keys) {
    const char* p = k.data();
    const std::size_t n = k.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      c.high += (((w >> 7) & ONES) * ONES) >> 56;
    }
    if (i < n) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + i, n - i);
      c.high += (((w >> 7) & ONES) * ONES) >> 56;
    }
    c.total += n;
  }
  return c;
}

namespace {

// The keys a stretch at a time, each stretch charged to `meter` by its
// keys' bytes before visit(stretch) reads them: as many keys as make a
// meter's budget (a long key alone), so that a pass over long keys asks as
// often as one over short ones and a short key pays no charge of its own.
// visit returns false to end the pass.
template <class Visit>
void in_charged_stretches(std::span<const Key> keys, Pacer& meter, Visit&& visit) {
  for (std::size_t s = 0; s < keys.size();) {
    std::size_t e = s;
    std::uint64_t work = 0;
    while (e < keys.size() && work < Pacer::BUDGET) work += keys[e++].size() + 1;
    meter.step(work);
    if (!visit(keys.subspan(s, e - s))) return;
    s = e;
  }
}

charcode::Tally tally(std::span<const Key> keys, const StopProbe& stop) {
  charcode::Tally t;
  Pacer meter(stop);
  in_charged_stretches(keys, meter, [&](std::span<const Key> stretch) {
    for (const Key k : stretch) t.add(k);
    return true;
  });
  return t;
}

ByteCount count_charged(std::span<const Key> keys, const StopProbe& stop) {
  ByteCount c;
  Pacer meter(stop);
  in_charged_stretches(keys, meter, [&](std::span<const Key> stretch) {
    const ByteCount r = count_bytes(stretch);
    c.total += r.total;
    c.high += r.high;
    return true;
  });
  return c;
}

}  // namespace

std::optional<charcode::CharCode> choose_code(std::span<const Key> keys, std::size_t threads, const StopProbe& stop) {
  const bool ranged = keys.size() >= 2 && threads >= 2;
  ByteCount c;
  if (ranged) {
    for (const ByteCount& r : in_ranges(keys, threads, [&](std::span<const Key> range) { return count_charged(range, stop); })) {
      c.total += r.total;
      c.high += r.high;
    }
  } else {
    c = count_charged(keys, stop);
  }
  if (!c.may_pay()) return std::nullopt;
  charcode::Tally merged;
  if (ranged) {
    for (charcode::Tally& t : in_ranges(keys, threads, [&](std::span<const Key> range) { return tally(range, stop); }))
      merged.merge(std::move(t));
  } else {
    merged = tally(keys, stop);
  }
  return merged.choose_for(merged.bytes);
}

std::optional<CodedKeys> encode_all(const charcode::CharCode& code, std::span<const Key> keys, const StopProbe& stop) {
  CodedKeys out;
  std::size_t bytes = 0;
  for (const Key k : keys) bytes += k.size();
  out.bytes.reserve(bytes);
  out.ends.reserve(keys.size());
  Pacer meter(stop);
  bool spelled = true;
  in_charged_stretches(keys, meter, [&](std::span<const Key> stretch) {
    for (const Key k : stretch) {
      if (!code.encode_key(k, out.bytes)) return spelled = false;
      out.ends.push_back(out.bytes.size());
    }
    return true;
  });
  if (!spelled) return std::nullopt;
  return out;
}

void views(const CodedKeys& coded, std::vector<Bytes>& out) {
  std::uint64_t start = 0;
  for (std::uint64_t end : coded.ends) {
    out.push_back(as_key(coded.bytes.data() + start, static_cast<std::size_t>(end - start)));
    start = end;
  }
}

}  // namespace dict_index

using namespace dict_index;

Layout Layout::from_coded(std::vector<Key> keys, std::uint64_t block, std::uint64_t micro,
                                charcode::CharCode code, const BuildContext& context) {
  const std::uint64_t n = keys.size();
  const std::size_t threads = context.workers();
  std::vector<std::optional<CodedKeys>> pieces;
  if (n < 2 || threads < 2) {
    pieces.push_back(encode_all(code, keys, context.stop));
  } else {
    pieces = in_ranges(keys, threads, [&](std::span<const Key> range) { return encode_all(code, range, context.stop); });
  }
  keys = {};
  stop_if(context.stop);
  std::vector<Bytes> coded;
  coded.reserve(static_cast<std::size_t>(n));
  for (const auto& piece : pieces) {
    if (!piece) panic("a code chosen over the keys spells every one of them");
    views(*piece, coded);
  }
  Layout d = from_sorted_as(coded, block, micro, n, {}, context);
  d.chars = std::make_unique<charcode::CharCode>(std::move(code));
  return d;
}

}  // namespace quorvale
