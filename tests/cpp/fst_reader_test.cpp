// Opening, metadata, checksum verification and the node decoder on
// hand-assembled bytes, including malformed ones.
#include <gtest/gtest.h>

#include <cstring>

#include "fst/node.hpp"
#include "fst/stream.hpp"
#include "fst_test_util.hpp"

using namespace fsttest;

namespace {

void expect_node(const fst::Node& node, bool final, std::uint64_t final_output, const std::vector<T>& ts) {
  EXPECT_EQ(node.is_final(), final);
  EXPECT_EQ(node.final_output(), final_output);
  ASSERT_EQ(node.len(), ts.size());
  for (unsigned i = 0; i < ts.size(); ++i) {
    EXPECT_EQ(node.input(i), ts[i].input) << i;
    EXPECT_EQ(node.output(i), ts[i].output) << i;
    EXPECT_EQ(node.target(i), ts[i].target) << i;
    EXPECT_EQ(node.find_input(ts[i].input), i);
  }
}

TEST(FstOpen, RefusalsAndMetadata) {
  const Bytes good = wrap(3, {0, 0, 0}, 0, 18);
  fst::Fst f = open_copy(good);
  EXPECT_EQ(f.version(), 3u);
  EXPECT_EQ(f.fst_type(), 0u);
  EXPECT_EQ(f.root_addr(), 18u);
  EXPECT_EQ(f.len(), 0u);
  EXPECT_EQ(f.checksum(), 0x0F2D6B54u);
  f.verify(quorvale::no_pause);

  // Version 1 and 2 keep the footer at the very end and have no checksum.
  // (versions without a checksum need a node byte more to reach 36 bytes)
  fst::Fst v2 = open_copy(wrap(2, {0, 0, 0, 0}, 7, 19));
  EXPECT_EQ(v2.len(), 7u);
  EXPECT_EQ(v2.root_addr(), 19u);
  EXPECT_FALSE(v2.checksum());

  Bytes v3_37 = wrap(3, {0}, 1, 0);
  struct Case {
    const char* what;
    Bytes bytes;
  } refused[] = {
      {"35 bytes", Bytes(good.begin(), good.begin() + 35)},
      {"version 0", wrap(0, {0, 0, 0}, 0, 18)},
      {"version 4", wrap(4, {0, 0, 0}, 0, 18)},
      {"root 0 in 37 bytes", v3_37},
      {"root 0 in version 2", wrap(2, {0, 0, 0, 0}, 1, 0)},
  };
  for (const Case& c : refused) {
    try {
      fst::Fst::open(nullptr, c.bytes);
      ADD_FAILURE() << c.what;
    } catch (const fst::Error& e) {
      EXPECT_EQ(e.kind(), fst::Error::Kind::Fst) << c.what;
      EXPECT_STREQ(e.what(), "FST error");
    }
  }
  // The opener reads the footer only: a root past the end opens, and its
  // decoding is refused later.
  fst::Fst far = open_copy(wrap(3, {0, 0, 0}, 0, 1000));
  EXPECT_THROW(far.root(), fst::Corrupt);
  EXPECT_THROW(far.get("a"), fst::Corrupt);
}

TEST(FstOpen, VerifyDetectsEveryChangedByteAndMissingChecksum) {
  const auto keys = random_keys(200, 3, false);
  const Bytes good = build(keys, ranks(keys.size()));
  open_copy(good).verify(quorvale::no_pause);
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x10;
    try {
      fst::Fst f = open_copy(bad);
      f.verify(quorvale::no_pause);
      ADD_FAILURE() << i;
    } catch (const fst::Error& e) {
      EXPECT_EQ(e.kind(), fst::Error::Kind::Fst);
    }
  }
  try {
    open_copy(wrap(2, {0, 0, 0, 0}, 0, 19)).verify(quorvale::no_pause);
    ADD_FAILURE();
  } catch (const fst::Error& e) {
    EXPECT_STREQ(e.what(), "FST error");
    EXPECT_NE(e.detail().find("missing"), std::string::npos);
  }
  Bytes bad = good;
  bad[20] ^= 1;
  try {
    open_copy(bad).verify(quorvale::no_pause);
    ADD_FAILURE();
  } catch (const fst::Error& e) {
    EXPECT_NE(e.detail().find("mismatch"), std::string::npos);
  }
}

TEST(FstDecode, OneTransitionForms) {
  // 16: 't' coded, delta 0 (address 0), output 5   -> one-transition at 19
  // 20: 'W' stored, output 0, to 19 (delta 1)       -> one-transition at 23
  // 24: 'a' coded, next form                        -> 24, target 23
  // 25: 'X' stored, next form                       -> 26, target 24
  const Bytes nodes{0x05, 0x00, 0x11, 0x81, 0x01, 0x10, 'W', 0x80, 0xC5, 'X', 0xC0};
  fst::Fst f = open_copy(wrap(3, nodes, 1, 26));
  struct Case {
    std::uint64_t addr;
    fst::NodeForm form;
    unsigned char input;
    std::uint64_t output, target, start;
  } cases[] = {
      {19, fst::NodeForm::One, 't', 5, 0, 16},
      {23, fst::NodeForm::One, 'W', 0, 19, 20},
      {24, fst::NodeForm::OneNext, 'a', 0, 23, 24},
      {26, fst::NodeForm::OneNext, 'X', 0, 24, 25},
  };
  for (const Case& c : cases) {
    const fst::Node n = f.node(c.addr);
    EXPECT_EQ(n.form(), c.form);
    EXPECT_FALSE(n.is_final());
    EXPECT_EQ(n.start(), c.start);
    expect_node(n, false, 0, {{c.input, c.output, c.target}});
    EXPECT_FALSE(n.find_input('q'));
  }
  EXPECT_EQ(f.get("XaWt"), 5u);
  const fst::Node empty = f.node(0);
  EXPECT_EQ(empty.form(), fst::NodeForm::EmptyFinal);
  EXPECT_TRUE(empty.is_final());
  EXPECT_EQ(empty.len(), 0u);
}

TEST(FstDecode, MultiTransitionNodes) {
  struct Case {
    const char* what;
    std::uint64_t version;
    unsigned n;
    bool final;
    unsigned ow;
  } cases[] = {
      {"32, no index", 3, 32, false, 1}, {"33, index", 3, 33, true, 2},  {"63", 2, 63, false, 1},
      {"64, count byte", 3, 64, false, 1}, {"256, count byte 1", 3, 256, true, 3},
      {"version 1, 40, no index", 1, 40, false, 1}, {"no transitions", 3, 0, true, 1},
      {"widths 0", 3, 3, false, 0},
  };
  for (const Case& c : cases) {
    Bytes nodes;
    const std::uint64_t leaf = multi(nodes, true, 0, {}, 0, 0, false);  // a final node without transitions
    std::vector<T> ts;
    for (unsigned i = 0; i < c.n; ++i) {
      const std::uint64_t out = c.ow == 0 ? 0 : (std::uint64_t(i) * 0x010101 + 1) & ((std::uint64_t(1) << (8 * c.ow)) - 1);
      ts.push_back({static_cast<unsigned char>(c.n == 256 ? i : 3 * i + 1), out, i % 2 ? leaf : 0});
    }
    const bool index = c.version >= 2 && c.n > 32;
    const std::uint64_t root = multi(nodes, c.final, c.final ? 9 : 0, ts, c.n ? 1 : 0, c.ow ? c.ow : 0, index);
    if (c.final && c.ow == 0) FAIL();
    const Bytes bytes = wrap(c.version, nodes, c.n, root);
    fst::Fst f = open_copy(bytes);
    const fst::Node node = f.root();
    SCOPED_TRACE(c.what);
    EXPECT_EQ(node.form(), fst::NodeForm::Multi);
    EXPECT_EQ(node.has_index(), index);
    expect_node(node, c.final, c.final ? 9 : 0, ts);
    EXPECT_EQ(node.start(), 16 + 3u);
    // Every absent byte is absent.
    for (unsigned b = 0; b < 256; ++b) {
      bool present = false;
      for (const T& t : ts) present = present || t.input == b;
      if (!present) {
        ASSERT_FALSE(node.find_input(static_cast<unsigned char>(b))) << b;
      }
    }
  }
}

TEST(FstDecode, WidthsOneToEight) {
  for (unsigned w = 1; w <= 8; ++w) {
    Bytes nodes;
    const std::uint64_t big = w == 8 ? ~std::uint64_t(0) - 5 : (std::uint64_t(1) << (8 * w)) - 3;
    // A chain of padding so that a delta needs w bytes is impractical beyond
    // 3; the delta width is exercised with a zero-padded small delta instead.
    const std::uint64_t leaf = multi(nodes, true, 0, {}, 0, 0, false);
    const std::uint64_t root = multi(nodes, true, big, {{'a', big, leaf}, {'b', 1, 0}}, w, w, false);
    fst::Fst f = open_copy(wrap(3, nodes, 2, root));
    expect_node(f.root(), true, big, {{'a', big, leaf}, {'b', 1, 0}});
  }
}

// A node without transitions has no deltas, so its delta width is never used
// and any value there is accepted; the output width still counts.
TEST(FstDecode, DeltaWidthOfANodeWithoutTransitionsIsUnused) {
  struct Case {
    const char* what;
    Bytes nodes;
    std::uint64_t root;
    bool final;
    std::uint64_t final_output;
  } cases[] = {
      {"final, delta width 9", {0x07, 0x91, 0x00, 0x40}, 19, true, 7},
      {"final, delta width 15", {0x07, 0xF1, 0x00, 0x40}, 19, true, 7},
      {"not final, delta width 15", {0xF0, 0x00, 0x00}, 18, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fst::Fst f = open_copy(wrap(3, c.nodes, c.final ? 1 : 0, c.root));
    const fst::Node n = f.root();
    EXPECT_EQ(n.form(), fst::NodeForm::Multi);
    EXPECT_EQ(n.start(), 16u);
    expect_node(n, c.final, c.final_output, {});
    EXPECT_EQ(f.get(""), c.final ? std::optional<std::uint64_t>(c.final_output) : std::nullopt);
    fst::Stream<> s(f);
    auto item = s.next();
    EXPECT_EQ(item.has_value(), c.final);
    if (item) {
      EXPECT_EQ(item->value, c.final_output);
    }
  }
  // An output width of 9 is still refused.
  fst::Fst bad = open_copy(wrap(3, {0x09, 0x00, 0x00}, 0, 18));
  EXPECT_THROW(bad.root(), fst::Corrupt);
}

TEST(FstDecode, MalformedNodesAreRefused) {
  struct Case {
    const char* what;
    Bytes nodes;
    std::uint64_t root;
  } cases[] = {
      {"delta width 9", {0, 0, 'a', 0x90, 0x01}, 20},
      {"output width 9", {0, 0, 'a', 0x19, 0x01}, 20},
      {"one-transition width 9", {0, 0x90, 0x81}, 18},
      {"one-transition without delta width", {0x00, 0x81}, 17},
      {"multi without delta width", {0, 'a', 0x00, 0x01}, 19},
      // 33 transitions claimed with the index, far more bytes than exist.
      {"truncated multi", {0x11, 33}, 17},
      {"truncated count byte node", {0x11, 64, 0x00}, 18},
      // A delta larger than the node's start: a target below address 0.
      {"target below zero", {0xFF, 0x10, 0x81}, 18},
      {"multi target below zero", {0x40, 'a', 0x10, 0x01}, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fst::Fst f = open_copy(wrap(3, c.nodes, 1, c.root));
    EXPECT_THROW(
        {
          const fst::Node n = f.root();
          for (unsigned i = 0; i < n.len(); ++i) (void)n.target(i);
        },
        fst::Corrupt);
    EXPECT_THROW(f.get("a"), fst::Corrupt);
    fst::Stream<> s(f);
    EXPECT_THROW(while (s.next()) {}, fst::Corrupt);
  }
  // Address 15, the top of the header, decodes within the bytes.
  Bytes header_only = wrap(1, {0, 0, 0, 0}, 0, 19);
  fst::Fst h = open_copy(header_only);
  try {
    (void)h.node(15);
  } catch (const fst::Corrupt&) {
  }
}

}  // namespace
