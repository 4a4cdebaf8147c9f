/*
 * Builds the tie resolver from per-block samples and heads. find_roots keeps each run of two or
 * more equal samples whose first and last heads differ in the 8-byte word at their common prefix.
 * derive makes one root node per such run, then expands each root breadth first through a queue.
 * Each task groups its blocks by their word at the node's offset, and each group appends one entry
 * to words, values and children.
 */
#include "ties.hpp"

#include <deque>

namespace quorvale::ties {

std::optional<std::vector<Ties::Span>> Ties::find_roots(std::span<const std::uint64_t> samples, const Head& head) {
  const std::uint64_t blocks = samples.size();
  if (blocks > UINT32_MAX) return std::nullopt;
  std::vector<Span> spans;
  // Every tie whose first and last heads part at a real byte.
  for (std::uint64_t u = 0; u < blocks;) {
    std::uint64_t end = u + 1;
    while (end < blocks && samples[end] == samples[u]) ++end;
    if (end - u >= 2) {
      const Bytes a = head(u), b = head(end - 1);
      const std::uint64_t r = common_prefix(a, b);
      // Heads that differ only by trailing zero bytes read equal zero-padded words here, so no
      // trie could split them and the run is skipped.
      if (r <= UINT32_MAX && word_at(a, r) != word_at(b, r))
        spans.push_back({static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(r)});
    }
    u = end;
  }
  return spans;
}

std::optional<Ties> Ties::derive(std::span<const std::uint64_t> samples, const Head& head) {
  const auto spans = find_roots(samples, head);
  if (!spans || spans->empty()) return std::nullopt;
  Ties t;
  for (const Span& r : *spans) {
    t.roots.push_back(r.first);
    // first and count stay 0 until this root's task is dequeued and fills them.
    t.nodes.push_back({r.offset, 0, 0, r.end});
  }

  struct Task {
    std::uint32_t node, lo, hi, offset, depth;
  };
  std::deque<Task> queue;
  std::vector<std::uint64_t> ws;  // the words of the node at hand, block by block
  for (std::size_t r = 0; r < t.roots.size(); ++r) {
    const Node& root = t.nodes[r];
    queue.push_back({static_cast<std::uint32_t>(r), t.roots[r], root.end, root.offset, 1});
    while (!queue.empty()) {
      const Task k = queue.front();
      queue.pop_front();
      ws.clear();
      // ws holds block b's word at index b - k.lo.
      for (std::uint32_t b = k.lo; b < k.hi; ++b) ws.push_back(word_at(head(b), k.offset));
      const std::uint32_t first = static_cast<std::uint32_t>(t.words.size());
      for (std::uint32_t gs = k.lo; gs < k.hi;) {
        std::uint32_t ge = gs + 1;
        while (ge < k.hi && ws[ge - k.lo] == ws[gs - k.lo]) ++ge;
        // A one-block group is a leaf. A larger group stays a range unless a deeper node can split
        // it.
        std::uint32_t child = ge - gs == 1 ? kLeaf : kRange;
        // Once depth reaches kMaxDepth, groups stay ranges.
        if (ge - gs >= 2 && k.depth < kMaxDepth) {
          const Bytes a = head(gs), b = head(ge - 1);
          const std::uint64_t s = common_prefix(a, b);
          if (s <= UINT32_MAX && word_at(a, s) != word_at(b, s)) {
            child = static_cast<std::uint32_t>(t.nodes.size());
            t.nodes.push_back({static_cast<std::uint32_t>(s), 0, 0, ge});
            queue.push_back({child, gs, ge, static_cast<std::uint32_t>(s), k.depth + 1});
          }
        }
        t.words.push_back(ws[gs - k.lo]);
        // A group spans from its value up to the next entry's value, or up to the node's end.
        t.values.push_back(gs);
        t.children.push_back(child);
        gs = ge;
      }
      Node& nd = t.nodes[k.node];
      nd.first = first;
      nd.count = static_cast<std::uint32_t>(t.words.size()) - first;
      nd.end = k.hi;
    }
  }
  t.roots.shrink_to_fit();
  t.nodes.shrink_to_fit();
  t.words.shrink_to_fit();
  t.values.shrink_to_fit();
  t.children.shrink_to_fit();
  return t;
}

}  // namespace quorvale::ties
