// Queries made of searches and decodes: the prefixes of a query that are
// keys, and the keys of many ids with one decode cursor.
#include <algorithm>
#include <cstring>

#include "dict_index/internal.hpp"
#include "dict_index/layout.hpp"

namespace quorvale::dict_index {

namespace {

// The searches of a query's prefixes, shortest first, as one descent: each
// prefix extends the one before, so its rank is not below the one before
// and its block is the same one unless the next block's head is not above
// it. Inside a block the restart run and the microblock run are walked on
// from where the shorter prefix stopped, so a block is routed to once and
// each of its runs read once for all the prefixes that land in it. Each
// step also says when no key starts with its prefix: no longer prefix can
// then be a key. A key met on the way (a head, an entry) is compared with
// the whole query once, and its agreement with it answers the later
// prefixes it still extends: the steps of a long query take time in its
// length, not in its length squared.
class PrefixWalk {
 public:
  struct Step {
    Search search;
    bool stop = false;  // no key extends the prefix
  };

  // `whole`: the query every step's prefix is a prefix of.
  PrefixWalk(const Layout& d, ByteSpan whole) : d_(d), y_(d.block_count()), whole_(whole) {}

  Step step(ByteSpan q) {
    if (d_.n == 0) return {{0, false}, true};
    // The empty prefix is the first key, when that is empty; every key
    // extends it.
    if (q.empty()) return {{0, d_.head(0).empty()}, false};
    if (inside_ && has_next_ && next_.at_most(q.size(), whole_)) inside_ = false;
    if (inside_) return in_block(q);
    // A prefix of one to three bytes has the same answer for every query:
    // found once and kept. The next prefix then routes afresh, whether this
    // one was kept or found now (its block is seldom the one these few keys
    // lie in): on damaged heads, routing and walking on inside a block can
    // disagree, and a query's answers must not depend on what was kept.
    if (q.size() <= 3) {
      if (const auto kept = d_.short_steps->get(q.data(), q.size())) return {{kept->rank, kept->found}, kept->stop};
      const Step s = enter_routed(q);
      inside_ = false;
      d_.short_steps->keep(q.data(), q.size(), {s.search.rank, s.search.found, s.stop});
      return s;
    }
    return enter_routed(q);
  }

 private:
  // A key's agreement with the whole query, found once: the order of the
  // key against any prefix of the query follows from it.
  struct Agreement {
    ByteSpan key;
    std::size_t agree = 0;
    void of(ByteSpan k, ByteSpan whole) {
      key = k;
      agree = common_prefix(k, whole);
    }
    // Whether the key is at most the query's first `len` bytes.
    bool at_most(std::size_t len, ByteSpan whole) const noexcept {
      if (len <= agree) return key.size() == len;
      return agree == key.size() || key[agree] < whole[agree];
    }
    // Whether it extends them.
    bool extends(std::size_t len) const noexcept { return len <= agree && key.size() > len; }
  };

  Step enter_routed(ByteSpan q) {
    // Below the first head, the route's answer: every key is above the
    // prefix, and the first one may extend it.
    if (!first_known_) {
      first_.of(d_.head(0), whole_);
      first_known_ = true;
    }
    if (!first_.at_most(q.size(), whole_)) return {{0, false}, !first_.extends(q.size())};
    const std::uint64_t a = d_.route(q).boundary;
    if (a == 0) return {{0, false}, !first_.extends(q.size())};
    enter(a - 1);
    return in_block(q);
  }

  void enter(std::uint64_t e) {
    inside_ = true;
    e_ = e;
    m_ = d_.microblocks(e);
    keys_ = d_.block_keys(e);
    head_ = d_.head(e);
    has_next_ = e + 1 < y_;
    if (has_next_) next_.of(d_.head(e + 1), whole_);
    above_head_ = false;
    t_ = UINT64_MAX;
  }

  Step in_block(ByteSpan q) {
    // A prefix of three bytes at most is walked alone (the walk does not go
    // on from it): no key's agreement with the whole query is sought.
    const ByteSpan whole = q.size() <= 3 ? q : whole_;
    const std::size_t s = d_.shard_of(e_);
    std::uint64_t t = 0, depth = 0;
    if (!above_head_) {
      depth = common_prefix(q, head_);
      if (depth == q.size() && depth == head_.size()) return {{e_ * d_.block, true}, false};
      // The queries of this block are above its head from now on.
      above_head_ = true;
      if (m_ >= 2) {
        restarts_ = RunCursor::open(d_.restart_bytes(e_), d_.codes[s].restart, m_, d_.codecs[s]);
        restart_place_ = d_.start_walk(restarts_, depth);
      }
    }
    if (m_ >= 2) {
      const Scan r = d_.walk_run(restarts_, m_, q, whole, restart_place_);
      if (r.found) return {{e_ * d_.block + r.position * d_.micro, true}, false};
      t = r.position;
      depth = r.depth;
    }
    if (t != t_) {
      t_ = t;
      kt_ = std::min(d_.micro, keys_ - t * d_.micro);
      micro_ = RunCursor::open(d_.micro_bytes(e_, t), d_.codes[s].entry, kt_, d_.codecs[s]);
      micro_place_ = d_.start_walk(micro_, depth);
    }
    const Scan r = d_.walk_run(micro_, kt_, q, whole, micro_place_);
    const std::uint64_t base = e_ * d_.block + t * d_.micro;
    if (r.found) return {{base + r.position, true}, false};
    // The key after the query: where the microblock's walk stopped, else the
    // next microblock's first key (where the restart walk stopped), else the
    // next block's head.
    Next next = micro_place_.next;
    if (next == Next::End) {
      if (t + 1 < m_) {
        next = restart_place_.next;
      } else {
        next = has_next_ && next_.extends(q.size()) ? Next::Extends : Next::Other;
      }
    }
    return {{base + r.position + 1, false}, next == Next::Other || next == Next::End};
  }

  const Layout& d_;
  const std::uint64_t y_;
  const ByteSpan whole_;
  bool first_known_ = false;
  Agreement first_;  // the first block's head
  bool inside_ = false;  // a block is entered
  std::uint64_t e_ = 0, m_ = 0, keys_ = 0;
  ByteSpan head_;
  bool has_next_ = false;  // a block follows, with this head
  Agreement next_;
  bool above_head_ = false;  // the restart walk has started
  RunCursor restarts_;
  RunPlace restart_place_;
  std::uint64_t t_ = UINT64_MAX, kt_ = 0;  // the microblock walked
  RunCursor micro_;
  RunPlace micro_place_;
};

// The candidates of a query given a stretch at a time: the character code
// of a long query is made in stretches, the pause taken between them.
constexpr std::size_t STRETCH = std::size_t{1} << 16;

// The end of the stretch of `q` from `from`: STRETCH bytes on, moved back to
// a character's start (not past three continuation bytes: past them the
// bytes are no UTF-8, and the code stops before them anyway).
std::size_t stretch_end(std::string_view q, std::size_t from) noexcept {
  if (q.size() - from <= STRETCH) return q.size();
  std::size_t end = from + STRETCH;
  for (int k = 0; k < 3 && (static_cast<unsigned char>(q[end]) & 0xC0) == 0x80; ++k) --end;
  return end;
}

}  // namespace

std::vector<PrefixMatch> Layout::prefixes(std::string_view query, bool longest) const {
  std::vector<PrefixMatch> out;
  out.reserve(4);
  // Each candidate's answer; false once no longer one can be a key.
  const auto take = [&](PrefixWalk& walk, std::size_t bytes, ByteSpan searched) {
    const PrefixWalk::Step s = walk.step(searched);
    if (s.search.found) {
      if (longest) out.clear();
      out.push_back(PrefixMatch{bytes, s.search.rank});
    }
    return !s.stop;
  };
  if (chars) {
    // Candidates as (bytes of the query, bytes of the code), in buffers
    // each thread keeps for its calls.
    thread_local std::vector<std::pair<std::size_t, std::size_t>> candidates;
    thread_local std::vector<unsigned char> code;
    chars->prefixes(query, code, candidates);
    PrefixWalk walk(*this, ByteSpan(code.data(), code.size()));
    for (const auto& [bytes, searched] : candidates)
      if (!take(walk, bytes, ByteSpan(code.data(), searched))) break;
    return out;
  }
  const ByteSpan q = bytes_of(query);
  PrefixWalk walk(*this, q);
  for (std::size_t len = 0; len <= q.size(); ++len)
    if (len == 0 || len == q.size() || (q[len] & 0xC0) != 0x80)
      if (!take(walk, len, q.first(len))) break;
  return out;
}

std::vector<PrefixMatch> Layout::prefixes(std::string_view query, bool longest, const Pause& pause) const {
  std::vector<PrefixMatch> out;
  Pacer pacer(pause);
  const auto take = [&](PrefixWalk& walk, std::size_t bytes, ByteSpan searched) {
    const PrefixWalk::Step s = walk.step(searched);
    if (s.search.found) {
      if (longest) out.clear();
      out.push_back(PrefixMatch{bytes, s.search.rank});
    }
    return !s.stop;
  };
  if (!chars) {
    const ByteSpan q = bytes_of(query);
    PrefixWalk walk(*this, q);
    for (std::size_t len = 0; len <= q.size(); ++len) {
      pacer.step();
      if (len == 0 || len == q.size() || (q[len] & 0xC0) != 0x80)
        if (!take(walk, len, q.first(len))) break;
    }
    return out;
  }
  // The whole query's code first, a stretch at a time, up to the first
  // character outside the code; then the candidates of each stretch again
  // (kept whole, their pairs would take sixteen bytes a character).
  std::vector<unsigned char> code, part;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t from = 0; from < query.size();) {
    const std::size_t end = stretch_end(query, from);
    chars->prefixes(query.substr(from, end - from), part, pairs);
    code.insert(code.end(), part.begin(), part.end());
    if (pairs.back().first != end - from) break;  // a character outside the code
    pacer.step(end - from);
    from = end;
  }
  PrefixWalk walk(*this, ByteSpan(code.data(), code.size()));
  if (!take(walk, 0, ByteSpan(code.data(), 0))) return out;
  std::size_t coded = 0;
  for (std::size_t from = 0; from < query.size();) {
    const std::size_t end = stretch_end(query, from);
    chars->prefixes(query.substr(from, end - from), part, pairs);
    for (std::size_t k = 1; k < pairs.size(); ++k) {
      pacer.step();
      if (!take(walk, from + pairs[k].first, ByteSpan(code.data(), coded + pairs[k].second))) return out;
    }
    if (pairs.back().first != end - from) break;
    coded += part.size();
    from = end;
  }
  return out;
}

std::vector<std::optional<std::string>> Layout::keys_of(std::span<const std::uint64_t> ids) const {
  std::vector<std::optional<std::string>> out(ids.size());
  // The microblock open for stepping (none: u64::MAX), the position of the
  // key in `bytes` inside it, and its run.
  struct Open {
    std::uint64_t micro = UINT64_MAX;
    std::uint64_t position = 0;
    std::vector<unsigned char> bytes;
    RunCursor run;
  } c;
  const auto microblock = [&](std::uint64_t id) { return (id % block) / micro + (id / block) * J; };
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::uint64_t id = ids[k];
    if (id >= n) continue;
    const std::uint64_t m = microblock(id), p = (id % block) % micro;
    bool open = c.micro == m && c.position <= p;
    // A cursor pays only when the next id steps on inside the same microblock.
    if (!open && k + 1 < ids.size() && ids[k + 1] > id && ids[k + 1] < n && microblock(ids[k + 1]) == m &&
        key_bytes_into(id - p, c.bytes)) {
      c.micro = m;
      c.position = 0;
      c.run = open_micro(id / block, (id % block) / micro);
      open = true;
    }
    if (!open) {
      c.micro = UINT64_MAX;
      out[k] = key(id);
      continue;
    }
    const Codec& codec = codecs[shard_of(id / block)];
    while (c.position < p) {
      if (!advance(codec, c.run, c.bytes)) break;
      ++c.position;
    }
    if (c.position < p) {
      c.micro = UINT64_MAX;
      continue;
    }
    out[k] = spelled(ByteSpan(c.bytes.data(), c.bytes.size()));
  }
  return out;
}

}  // namespace quorvale::dict_index
