// Many threads decoding and iterating one index agree with one thread.
#include <gtest/gtest.h>

#include <atomic>

#include "dict_fixtures.hpp"
#include "dict_index/dict_index.hpp"
#include "threads.hpp"

using namespace quorvale;

TEST(DictIndexMt, ThreadsDecodingOneIndexAgree) {
  for (const char* name : {"long", "tiered two- and three-byte phrase codes", "character code"}) {
    SCOPED_TRACE(name);
    dictfix::Layout layout;
    for (const auto& f : dictfix::fixtures())
      if (f.name == name) layout = f.layout;
    const auto w = dictfix::write(layout);
    const DictIndex d =
        DictIndex::from_shared(blob::SharedBytes::from_owned(std::span<const unsigned char>(w.blob), no_pause), true, no_pause);
    const std::vector<std::string>& keys = layout.keys;
    std::atomic<std::uint64_t> wrong{0};
    run_workers(8, [&](std::size_t worker) {
      for (std::uint64_t k = 0; k < keys.size(); ++k) {
        // Each worker steps through ids by 7 from an offset of 13 per worker, so threads ask for
        // different keys at the same moment.
        const std::uint64_t id = (k * 7 + worker * 13) % keys.size();
        if (d.key(id) != keys[id]) wrong.fetch_add(1);
      }
      // Worker w starts at w/8 of the keys and runs to the end, so the later keys are decoded by
      // several threads at once.
      auto it = d.iter_from(worker * keys.size() / 8);
      std::string text;
      std::uint64_t id;
      while (it.next(text, id))
        if (text != keys[id]) wrong.fetch_add(1);
      // Two calls to sections must agree even while other threads decode.
      if (d.sections().values != d.sections().values) wrong.fetch_add(1);
    });
    EXPECT_EQ(wrong.load(), 0u);
  }
}
