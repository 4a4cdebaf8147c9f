// Threads that reach a read character code's tables first, all at once,
// answer as the built code does: whoever fills a page or the character list
// publishes it, the others read the section or wait meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "charcode.hpp"
#include "threads.hpp"
#include "utf8.hpp"

using namespace quorvale;
using charcode::CharCode;

TEST(CharCodeMt, ThreadsFillingAReadCodeAgree) {
  std::mt19937 rng(5);
  for (int round = 0; round < 16; ++round) {
    const bool ascii = round % 2;
    // Characters spread over many pages, in groups of 24 to 63.
    std::set<std::uint32_t> s;
    while (s.size() < 3000) {
      const std::uint32_t c = rng() % 4 ? 0x4E00 + rng() % 0x5200 : 0x100 + rng() % 0x20000;
      if (utf8::scalar(c)) s.insert(c);
    }
    const std::vector<std::uint32_t> chars(s.begin(), s.end());
    std::vector<std::uint16_t> groups(1, 0);
    while (groups.back() < chars.size())
      groups.push_back(static_cast<std::uint16_t>(std::min<std::size_t>(chars.size(), groups.back() + 24 + rng() % 40)));
    const CharCode built(ascii, chars, groups);
    std::vector<unsigned char> section;
    built.write_to(section);
    const auto read = CharCode::read(section);
    ASSERT_TRUE(read);

    std::vector<std::string> keys(chars.size());
    std::vector<std::vector<unsigned char>> codes(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
      unsigned char b[4];
      keys[i].assign(reinterpret_cast<const char*>(b), utf8::encode(chars[i], b));
      if (ascii) keys[i] += "q";
      ASSERT_TRUE(built.encode_key(keys[i], codes[i]));
    }
    std::atomic<std::uint64_t> wrong{0};
    run_workers(8, [&](std::size_t w) {
      std::vector<unsigned char> out, buf;
      std::string text;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        // Odd workers spell, even ones encode and probe, each from its own start.
        const std::size_t i = (k * 7 + w * 401) % keys.size();
        if (w % 2) {
          text.assign(4 * codes[i].size(), '\0');
          const auto n = read->spell(codes[i].data(), codes[i].size(), reinterpret_cast<unsigned char*>(text.data()));
          if (!n || text.substr(0, *n) != keys[i]) wrong.fetch_add(1);
          continue;
        }
        out.clear();
        if (!read->encode_key(keys[i], out) || out != codes[i]) wrong.fetch_add(1);
        // A character just above this one, when it is not listed, probes to the next listed one.
        unsigned char b[4];
        const std::string q(reinterpret_cast<const char*>(b), utf8::encode(chars[i] + 1, b));
        if (!utf8::scalar(chars[i] + 1) || s.count(chars[i] + 1)) continue;
        buf.assign(2 * q.size(), 0);
        std::vector<unsigned char> want(2 * q.size(), 0);
        const auto p = read->probe_into({reinterpret_cast<const unsigned char*>(q.data()), q.size()}, buf.data());
        const auto e = built.probe_into({reinterpret_cast<const unsigned char*>(q.data()), q.size()}, want.data());
        if (p.kind != e.kind || p.len != e.len || !std::equal(buf.begin(), buf.begin() + p.len, want.begin()))
          wrong.fetch_add(1);
      }
    });
    EXPECT_EQ(wrong.load(), 0u) << round;
  }
}
