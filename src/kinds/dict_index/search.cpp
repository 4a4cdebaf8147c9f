// Routing a query to its block and its rank without decoding a key: the head
// prefix, the per-block samples (ties through the tie resolver or whole
// heads), then the block's restart run or route words to the microblock,
// and the run scans. Also the route words themselves, prefix id ranges and
// the key ranges that start from a search.
#include <algorithm>
#include <cstring>
#include <memory>

#include "dict_index/layout.hpp"
#include "dict_index/internal.hpp"

namespace quorvale {

using dict_index::Layout;

using namespace dict_index;

namespace {

// Bytes of a query translated into a character code: on the stack up to
// 128 query bytes, else on the heap, left as they are until written (a
// long query's code fills its pages as the probe goes).
class ProbeBuffer {
 public:
  explicit ProbeBuffer(std::size_t query_len) {
    if (query_len > 128) heap_.reset(new unsigned char[2 * query_len]);
  }
  unsigned char* data() noexcept { return heap_ ? heap_.get() : stack_; }

 private:
  unsigned char stack_[256];
  std::unique_ptr<unsigned char[]> heap_;
};

}  // namespace

namespace dict_index {

// The head prefix's verdict on a query, when it settles the block boundary:
// 0 below it (a proper prefix of it included), Y above it.
std::optional<std::uint64_t> prefix_boundary(const Layout& d, ByteSpan head_prefix, ByteSpan q) noexcept {
  const std::size_t p = head_prefix.size();
  if (p == 0) return std::nullopt;
  const std::uint64_t y = d.block_count();
  if (q.size() < p) return q.empty() || std::memcmp(q.data(), head_prefix.data(), q.size()) <= 0 ? 0 : y;
  const int c = std::memcmp(q.data(), head_prefix.data(), p);
  if (c == 0) return std::nullopt;
  return c < 0 ? 0 : y;
}

ByteSpan head_prefix_of(const Layout& d) noexcept {
  if (d.block_count() == 0) return {};
  const ByteSpan h0 = d.head(0);
  return h0.first(static_cast<std::size_t>(std::min<std::uint64_t>(d.head_prefix, h0.size())));
}

}  // namespace dict_index

std::uint64_t Layout::head_boundary(ByteSpan q, std::uint64_t lo, std::uint64_t hi) const noexcept {
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (compare_bytes(head(mid), q) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<ties::Boundary> Layout::tie_boundary(std::uint32_t root, ByteSpan q) const {
  const ties::Ties* trie = derived->tie(*this, root);
  if (trie == nullptr) return std::nullopt;
  // The tie's own trie counts its blocks from its first.
  const std::uint64_t u = tie_roots()->roots[root];
  ties::Boundary b = trie->boundary(
      0, q, [&](std::uint64_t i) { return head(u + i); },
      [&](ties::Bytes query, std::uint64_t lo, std::uint64_t hi) { return head_boundary(query, u + lo, u + hi) - u; });
  b.boundary += u;
  return b;
}

namespace dict_index {

namespace {

// plan_routed, kept inline in the single searches.
__attribute__((always_inline)) inline void route_plan(BlockPlan& p, const std::uint64_t* w, ByteSpan q) noexcept {
  const std::uint64_t o = w[0];
  if (o == UINT64_MAX) return;
  const std::uint64_t depth = p.head_depth;
  if (depth < o) {
    // q leaves the head before byte o, where the head and every restart
    // agree, and q is above the head: above every restart.
    p.t = p.m - 1;
    p.restart = false;
    return;
  }
  const std::uint64_t k = word_at(q, o);
  // The words below K, counted without branches (at most J - 1 of them).
  std::uint64_t t = 0;
  for (std::uint64_t j = 1; j < p.m; ++j) t += w[j] < k;
  if (t + 1 < p.m && w[t + 1] == k) return;  // a restart's 8 bytes: the words cannot tell
  if (t == 0) {
    p.restart = false;
    return;
  }
  const std::uint64_t l = w[t];
  // Words that do not ascend (damaged runs): the restart run decides.
  if (l >= k) return;
  const unsigned c = static_cast<unsigned>(__builtin_clzll(k ^ l)) / 8;
  const unsigned zeros = l == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(l)) / 8;
  // Agreement that reaches into L's trailing zero bytes may be its padding:
  // the depth is not certain there.
  if (c <= 8 - zeros) {
    p.t = t;
    p.depth = o + c;
    p.restart = false;
  }
}

}  // namespace

void plan_routed(BlockPlan& p, const std::uint64_t* w, ByteSpan q) noexcept { route_plan(p, w, q); }

std::optional<Search> settle_restart(const Layout& d, BlockPlan& p, ByteSpan q) {
  const std::size_t s = d.shard_of(p.e);
  const RunCursor rc = RunCursor::open(d.restart_bytes(p.e), d.codes[s].restart, p.m, d.codecs[s]);
  const Scan r = d.scan_run(rc, p.m, q, p.head_depth);
  if (r.found) return Search{p.e * d.block + r.position * d.micro, true};
  p.restart = false;
  p.t = r.position;
  p.depth = r.depth;
  return std::nullopt;
}

Search run_block(const Layout& d, BlockPlan p, ByteSpan q) {
  if (p.restart)
    if (const auto r = settle_restart(d, p, q)) return *r;
  const std::size_t s = d.shard_of(p.e);
  const std::uint64_t kt = std::min(d.micro, p.keys - p.t * d.micro);
  const RunCursor mc = RunCursor::open(d.micro_bytes(p.e, p.t), d.codes[s].entry, kt, d.codecs[s]);
  const Scan r = d.scan_run(mc, kt, q, p.depth);
  const std::uint64_t base = p.e * d.block + p.t * d.micro;
  return r.found ? Search{base + r.position, true} : Search{base + r.position + 1, false};
}

}  // namespace dict_index

// The searches' last step, kept inline in both of them.
__attribute__((always_inline)) inline Search Layout::search_block(std::uint64_t e, ByteSpan q, std::uint64_t d,
                                                                  bool above) const {
  return run_block(*this, plan_block(*this, e, q, d, above), q);
}

// The search inside the block before boundary a. With Check, a query below
// that block's head (a block the caller cannot vouch for) is not searched:
// *below is set instead.
template <bool Check>
__attribute__((always_inline)) inline Search Layout::locate_at(std::uint64_t a, ByteSpan q, bool* below) const {
  if (a == 0) return {0, false};
  const std::uint64_t e = a - 1;
  // What the block's search reads next, fetched while the head is compared:
  // its micro offsets, and its route words or else its restart run.
  const std::uint64_t* w = nullptr;  // the block's route words, when there are
  if (J > 1) {
    __builtin_prefetch(micro_offsets.bits.data() + e * J * micro_offsets.width / 8);
    const std::vector<std::uint64_t>* words = route_words->get();
    if (words != nullptr && !words->empty()) {
      w = words->data() + e * J;
      __builtin_prefetch(w);
    } else if (const std::uint64_t start = block_offsets.get(e); start < block_data.size()) {
      __builtin_prefetch(block_data.data() + start);
    }
  }
  const ByteSpan h = head(e);
  const std::uint64_t d = common_prefix(q, h);
  if (d == q.size() && d == h.size()) return {e * block, true};
  // Whether q is above the head matters to the caller that asks and to the
  // route words, which alone look at it otherwise.
  if constexpr (Check) {
    if (d == q.size() || (d < h.size() && q[d] < h[d])) {
      *below = true;
      return {};
    }
    return search_block(e, q, d, true);
  } else {
    BlockPlan p;
    p.e = e;
    p.keys = block_keys(e);
    p.m = microblocks(e);
    p.depth = p.head_depth = d;
    if (p.m >= 2) {
      p.restart = true;
      if (w != nullptr && d < q.size() && (d == h.size() || q[d] > h[d])) route_plan(p, w, q);
    }
    return run_block(*this, p, q);
  }
}

Search Layout::locate_in(std::uint64_t a, ByteSpan q) const { return locate_at<false>(a, q, nullptr); }

Layout::Route Layout::route(ByteSpan q) const {
  const std::uint64_t y = block_count();
  if (const auto b = prefix_boundary(*this, head_prefix_of(*this), q)) return {*b};
  const std::uint64_t s = word_at(q, head_prefix);
  const std::uint64_t* sm = derived->complete();
  if (sm == nullptr) {
    // Until every sample is derived: the same search over the chunks of
    // samples it reaches, deriving them. A sample that ties the next one
    // goes on below, over all of them and the tie resolver.
    const auto at = [&](std::uint64_t i) { return derived->sample(*this, i); };
    const std::uint64_t e = lower_bound_by(at, y, s);
    const bool equal = e < y && at(e) == s;
    if (!equal || e + 1 == y || at(e + 1) != s) return {head_boundary(q, e, equal ? e + 1 : e)};
    if (!derived->ties_warm()) {
      // The first searches that meet a tie search its heads, finding its end
      // as below, rather than derive every sample for the resolver.
      std::uint64_t known = e + 1, step = 1, probe = e + 3;
      while (probe < y && at(probe) == s) {
        known = probe;
        step <<= 1;
        probe = e + 2 * step - 1;
      }
      return {head_boundary(q, e, upper_bound_by(at, known + 1, std::min(probe, y), s))};
    }
    sm = samples().data();
  }
  const std::uint64_t e = lower_bound_of(sm, y, s);
  const Derived::TieRoots* resolver = e + 1 < y && sm[e] == s && sm[e + 1] == s ? tie_roots() : nullptr;
  if (resolver) {
    const ties::Root root = ties::Ties::root(resolver->roots, e);
    if (root.found) {
      if (const auto tb = tie_boundary(static_cast<std::uint32_t>(root.position), q)) {
        if (!tb->at_block) return {tb->boundary};
        return {tb->boundary, true, !tb->below, tb->common, tb->head_len};
      }
    }
  }
  std::uint64_t end = e;
  if (e < y && sm[e] == s) {
    // Gallop over the equal samples (e + 1, e + 3, e + 7, ...), then halve
    // the last gap.
    std::uint64_t known = e, step = 1;
    std::uint64_t probe = e + 1;
    while (probe < y && sm[probe] == s) {
      known = probe;
      step <<= 1;
      probe = e + 2 * step - 1;
    }
    const std::uint64_t hi = std::min(probe, y);
    end = static_cast<std::uint64_t>(std::upper_bound(sm + known + 1, sm + hi, s) - sm);
  }
  return {head_boundary(q, e, end)};
}

Search Layout::locate(ByteSpan q) const {
  if (n == 0) return {0, false};
  const Route r = route(q);
  if (!r.compared) return locate_in(r.boundary, q);
  // The tie resolver compared the head of the block it settled on.
  const std::uint64_t m = r.boundary - 1;
  if (q.size() == r.common && r.common == r.head_len) return {m * block, true};
  return search_block(m, q, r.common, r.above);
}

template <class ProbeQuery>
__attribute__((always_inline)) inline Search Layout::locate_coded(ByteSpan q, unsigned char* code,
                                                                  ProbeQuery&& probe_query) const {
  if (const std::string* raw = derived->raw_warm() ? derived->raw_prefix(*this) : nullptr) {
    // The block range from the raw query first, then the translation.
    const std::uint64_t y = block_count();
    const ByteSpan raw_prefix = bytes_of(*raw);
    std::optional<std::uint64_t> boundary = prefix_boundary(*this, raw_prefix, q);
    std::uint64_t e = 0, end = 0;
    bool spelled = true;
    if (!boundary) {
      const std::uint64_t s = word_at(q, raw_prefix.size());
      if (const std::uint64_t* rs = derived->raw_complete()) {
        e = lower_bound_of(rs, y, s);
        if (e < y && rs[e] == s) {
          end = static_cast<std::uint64_t>(std::upper_bound(rs + e + 1, rs + y, s) - rs);
        } else {
          boundary = e;
        }
      } else {
        // The same searches, spelling the heads they probe.
        const auto at = [&](std::uint64_t i) {
          const std::optional<std::uint64_t> v = derived->raw_sample(*this, i);
          spelled = spelled && v.has_value();
          return v.value_or(0);
        };
        e = lower_bound_by(at, y, s);
        if (e < y && at(e) == s) {
          end = upper_bound_by(at, e + 1, y, s);
        } else {
          boundary = e;
        }
      }
    }
    const charcode::Probe probe = probe_query();
    if (probe.kind == 2) return {n, false};
    const ByteSpan coded(code, probe.len);
    // A head on the way that cannot be spelled (damaged data): the coded
    // route below. Else the block the raw route found stands when its head
    // is not above the coded query and the next head is: over heads in
    // order (raw_prefix is given for no others) that is the one block the
    // coded route finds, so both routes give one answer whichever one a
    // search takes.
    if (spelled) {
      if (probe.kind == 0) {
        // An exact translation orders against every spelled head as the
        // query does against its spelling (a code that loads lists its
        // characters ascending, its leads rise with its groups and every
        // lead has one length, so codes compare as the UTF-8 they spell),
        // and the raw route compared only spelled heads: its block is the
        // coded route's, with nothing to check.
        if (!boundary) boundary = head_boundary(coded, e, end);
        return locate_in(*boundary, coded);
      }
      // A bound for a query that leaves the code (a character outside it,
      // bytes that are not UTF-8) may part from the raw order: the block
      // stands when the next head is above the coded query (the search over
      // [e, end) compared it when it ended before end) and the block's own
      // head is not (locate_at judges that by its own compare).
      bool vouched = false;
      if (!boundary) {
        boundary = head_boundary(coded, e, end);
        vouched = *boundary < end;
      }
      const std::uint64_t b = *boundary;
      if (!vouched && b < y) {
        // Mostly their first 8 bytes tell.
        const auto [from, to] = head_range(head_ends, heads.size(), b);
        const ByteSpan h = heads.bytes().subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
        const std::uint64_t x = word_at(coded, 0), z = word_at(h, 0);
        vouched = x != z ? x < z : compare_bytes(coded, h) < 0;
      } else {
        vouched = true;
      }
      bool below = false;
      if (vouched) {
        const Search r = locate_at<true>(b, coded, &below);
        if (!below) return {r.rank, false};
      }
    }
    const Search r = locate(coded);
    return {r.rank, r.found && probe.kind == 0};
  }
  const charcode::Probe probe = probe_query();
  if (probe.kind == 2) return {n, false};
  const Search r = locate(ByteSpan(code, probe.len));
  return {r.rank, r.found && probe.kind == 0};
}

Search Layout::locate_query(ByteSpan q) const {
  if (!chars) return locate(q);
  ProbeBuffer buf(q.size());
  return locate_coded(q, buf.data(), [&] { return chars->probe_into(q, buf.data()); });
}

Search Layout::locate_query(ByteSpan q, const Pause& pause) const {
  if (!chars) return locate(q);
  ProbeBuffer buf(q.size());
  return locate_coded(q, buf.data(), [&] { return chars->probe_into(q, buf.data(), pause); });
}

std::span<const std::uint64_t> Layout::route_microblocks() const {
  const std::vector<std::uint64_t>& words = route_words->get_or_init([&] {
    std::vector<std::uint64_t> out;
    if (J == 1) return out;
    const std::uint64_t y = block_count();
    out.assign(static_cast<std::size_t>(y * J), UINT64_MAX);
    std::vector<unsigned char> restarts, cur;
    std::vector<std::size_t> ends;
    for (std::uint64_t b = 0; b < y; ++b) {
      const std::uint64_t m = microblocks(b);
      if (m < 2) continue;
      // Only a well-formed restart run is routed: there the words choose
      // the microblock the restart scan chooses (or leave it to that scan),
      // so routing changes no answer; any other run keeps its scan.
      if (!restarts_into(*this, b, restarts, ends, cur)) continue;
      const auto restart = [&](std::uint64_t j) {
        return ByteSpan(restarts.data() + ends[j], ends[j + 1] - ends[j]);
      };
      // The route depth: the prefix the head and every restart share.
      std::uint64_t o = restart(0).size();
      for (std::uint64_t j = 1; j < m; ++j) o = std::min<std::uint64_t>(o, common_prefix(restart(j - 1), restart(j)));
      std::uint64_t* w = out.data() + b * J;
      for (std::uint64_t j = 1; j < m; ++j) w[j] = word_at(restart(j), o);
      w[0] = o;
    }
    return out;
  });
  return words;
}

std::pair<std::uint64_t, std::uint64_t> Layout::prefix_id_range(ByteSpan prefix, const Pause& pause) const {
  // The prefix's code, or the prefix itself, in a buffer of ours (copied a
  // stretch at a time): the bound above it is made there in place.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[std::max<std::size_t>(1, chars ? 2 * prefix.size()
                                                                                        : prefix.size())]);
  std::size_t len = prefix.size();
  if (chars) {
    const charcode::Probe probe = chars->probe_into(prefix, buf.get(), pause);
    if (probe.kind == 2) return {n, n};
    if (probe.kind == 1) {
      const std::uint64_t r = locate(ByteSpan(buf.get(), probe.len)).rank;
      return {r, r};
    }
    len = probe.len;
  } else {
    for (std::size_t at = 0; at < len; at += Pacer::EVERY) {
      if (at > 0) take_pause(pause);
      std::memcpy(buf.get() + at, prefix.data() + at, std::min<std::size_t>(Pacer::EVERY, len - at));
    }
  }
  const std::uint64_t start = locate(ByteSpan(buf.get(), len)).rank;
  while (len > 0 && buf[len - 1] == 0xFF) --len;
  if (len == 0) return {start, std::max(start, n)};
  ++buf[len - 1];
  return {start, std::max(start, locate(ByteSpan(buf.get(), len)).rank)};
}

std::pair<std::uint64_t, std::uint64_t> Layout::prefix_id_range(ByteSpan prefix) const {
  ProbeBuffer buf(prefix.size());
  ByteSpan p = prefix;
  if (chars) {
    const charcode::Probe probe = chars->probe_into(prefix, buf.data());
    if (probe.kind == 2) return {n, n};
    if (probe.kind == 1) {
      const std::uint64_t r = locate(ByteSpan(buf.data(), probe.len)).rank;
      return {r, r};
    }
    p = ByteSpan(buf.data(), probe.len);
  }
  const std::uint64_t start = locate(p).rank;
  // The least string above every extension of p: its last byte that is not
  // 0xFF, plus one.
  std::size_t len = p.size();
  while (len > 0 && p[len - 1] == 0xFF) --len;
  if (len == 0) return {start, std::max(start, n)};
  std::vector<unsigned char> above(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(len));
  ++above.back();
  return {start, std::max(start, locate(above).rank)};
}

Layout::RangeIter Layout::range_iter(std::string_view lo, std::string_view hi) const {
  return RangeIter(iter_from(locate_query(lo).rank), std::string(hi));
}

bool Layout::RangeIter::next(std::string& text, std::uint64_t& id) {
  if (done_) return false;
  if (!it_.next(text, id) || compare_bytes(bytes_of(text), bytes_of(hi_)) >= 0) {
    done_ = true;
    return false;
  }
  return true;
}

}  // namespace quorvale
