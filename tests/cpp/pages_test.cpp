#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "huge_pages.hpp"
#include "pages.hpp"

using quorvale::Pages;

template <class T>
void check_threshold() {
  const std::size_t at = quorvale::HUGE_PAGE / sizeof(T);
  Pages<T> big = Pages<T>::allocate(at);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % quorvale::HUGE_PAGE, 0u);
  EXPECT_EQ(big.size(), at);
  Pages<T> small = Pages<T>::allocate(at - 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.data()) % alignof(T), 0u);
  small[at - 2] = T{1};
  EXPECT_EQ(small[at - 2], T{1});
}

TEST(Pages, HugePageAlignmentFromTwoMiB) {
  check_threshold<std::uint8_t>();
  check_threshold<std::uint16_t>();
  check_threshold<std::uint32_t>();
  check_threshold<std::uint64_t>();
}

TEST(Pages, EmptyAllocatesNothing) {
  Pages<std::uint64_t> p = Pages<std::uint64_t>::allocate(0);
  EXPECT_EQ(p.size(), 0u);
  EXPECT_NE(p.data(), nullptr);
  EXPECT_TRUE(p.span().empty());
}

TEST(Pages, ZeroedAndMoved) {
  Pages<std::uint32_t> p = Pages<std::uint32_t>::zeroed(1000);
  for (std::uint32_t v : p) EXPECT_EQ(v, 0u);
  p[7] = 9;
  Pages<std::uint32_t> q = std::move(p);
  EXPECT_EQ(q[7], 9u);
  EXPECT_EQ(p.size(), 0u);
}

TEST(Pages, ZeroedPausingPausesEachMebibyteAndStops) {
  // 10 MiB and 3 elements: eleven chunks, a pause between each two.
  const std::size_t n = 10 * (std::size_t{1} << 20) / sizeof(std::uint32_t) + 3;
  std::size_t pauses = 0;
  auto count = [&] { ++pauses; };
  Pages<std::uint32_t> p = Pages<std::uint32_t>::zeroed(n, quorvale::Pause(count));
  EXPECT_EQ(pauses, 10u);
  ASSERT_EQ(p.size(), n);
  EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](std::uint32_t v) { return v == 0; }));
  struct Stop {};
  auto stop = [] { throw Stop{}; };
  EXPECT_THROW(Pages<std::uint32_t>::zeroed(n, quorvale::Pause(stop)), Stop);
}

TEST(Pages, OversizedIsABrokenInvariant) {
  EXPECT_THROW(Pages<std::uint64_t>::allocate(SIZE_MAX / 4), quorvale::Panic);
}

// Resident tables: placed as allocate places them, and a released one's
// block serves the next table of its size (from half of it up), within the
// bound on what is kept.
namespace {

using quorvale::detail::kept_bytes;

// Takes back the blocks a test left kept, so that each test starts from none.
void give_back(std::initializer_list<std::size_t> sizes) {
  for (std::size_t bytes : sizes) {
    std::size_t capacity = 0;
    if (void* block = quorvale::detail::take_kept(bytes, capacity)) std::free(block);
  }
  ASSERT_EQ(kept_bytes(), 0u);
}

}  // namespace

TEST(Pages, ResidentTableBlocksServeTheNextOfTheirSize) {
  ASSERT_EQ(kept_bytes(), 0u);
  constexpr std::size_t MIB = std::size_t{1} << 20;
  const void* first = nullptr;
  {
    Pages<std::uint8_t> p = Pages<std::uint8_t>::allocate_resident(MIB);
    for (std::size_t i = 0; i < MIB; i += 4096) p[i] = 1;
    first = p.data();
    Pages<std::uint8_t> moved = std::move(p);  // the block goes with the table, and is kept once
    EXPECT_EQ(kept_bytes(), 0u);
  }
  EXPECT_EQ(kept_bytes(), MIB);
  {
    // Less than half the block: a table of its own, kept in turn.
    Pages<std::uint8_t> small = Pages<std::uint8_t>::allocate_resident(MIB / 2 - 1);
    EXPECT_NE(small.data(), first);
    // Exactly the block's half, in other elements: the kept block.
    Pages<std::uint64_t> words = Pages<std::uint64_t>::allocate_resident(MIB / 16);
    EXPECT_EQ(static_cast<const void*>(words.data()), first);
    EXPECT_EQ(words.size(), MIB / 16);
    EXPECT_EQ(kept_bytes(), 0u);
    words[MIB / 16 - 1] = 7;
  }
  EXPECT_EQ(kept_bytes(), MIB + MIB / 2 - 1);
  give_back({MIB, MIB / 2 - 1});

  // Small tables and tables past the bound go back to the system.
  { Pages<std::uint32_t> tiny = Pages<std::uint32_t>::allocate_resident(1000); }
  { Pages<std::uint8_t> big = Pages<std::uint8_t>::allocate_resident(32 * MIB); }
  EXPECT_EQ(kept_bytes(), 0u);

  // Huge-page placement holds for a table served from a kept block.
  { Pages<std::uint8_t> p = Pages<std::uint8_t>::allocate_resident(3 * MIB); }
  {
    Pages<std::uint16_t> p = Pages<std::uint16_t>::allocate_resident(quorvale::HUGE_PAGE / 2);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.data()) % quorvale::HUGE_PAGE, 0u);
    EXPECT_EQ(kept_bytes(), 0u);
  }
  give_back({3 * MIB});

  // The bound: 16 MiB and 8 blocks at most.
  {
    std::vector<Pages<std::uint8_t>> many;
    for (int i = 0; i < 5; ++i) many.push_back(Pages<std::uint8_t>::allocate_resident(4 * MIB));
  }
  EXPECT_EQ(kept_bytes(), 16 * MIB);
  give_back({4 * MIB, 4 * MIB, 4 * MIB, 4 * MIB});
  {
    std::vector<Pages<std::uint8_t>> many;
    for (int i = 0; i < 9; ++i) many.push_back(Pages<std::uint8_t>::allocate_resident(MIB));
  }
  EXPECT_EQ(kept_bytes(), 8 * MIB);
  give_back({MIB, MIB, MIB, MIB, MIB, MIB, MIB, MIB});
}

// A released table's block, while it is kept, is nobody's: a late reader of
// the table is reported by the address sanitizer as one of a freed block
// would be. Once a table takes the block, every byte of it reads again.
#if defined(__SANITIZE_ADDRESS__)
TEST(PagesDeathTest, AKeptBlockIsNotToBeRead) {
  ASSERT_EQ(kept_bytes(), 0u);
  constexpr std::size_t MIB = std::size_t{1} << 20;
  const volatile std::uint8_t* late = nullptr;
  {
    Pages<std::uint8_t> p = Pages<std::uint8_t>::allocate_resident(MIB);
    for (std::size_t i = 0; i < MIB; ++i) p[i] = 1;
    late = p.data();
    EXPECT_EQ(late[MIB / 2], 1);
  }
  ASSERT_EQ(kept_bytes(), MIB);
  for (std::size_t at : {std::size_t{8}, MIB / 2, MIB - 1})
    EXPECT_DEATH((void)late[at], "use-after-poison") << at;
  {
    Pages<std::uint64_t> again = Pages<std::uint64_t>::allocate_resident(MIB / 8);
    ASSERT_EQ(static_cast<const volatile void*>(again.data()), static_cast<const volatile void*>(late));
    std::uint64_t sum = 0;
    for (std::uint64_t w : again) sum += w & 1;  // uninitialised, but readable from the first word on
    (void)sum;
  }
  give_back({MIB});
}
#endif

// Pages given back as a build is done with a table are the whole ones inside
// it: the partial pages at its two ends, which it shares with its
// neighbours, keep every byte, the table's own included.
TEST(Pages, ReleasedPagesKeepThePagesTheTableShares) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t len = 2 * quorvale::HUGE_PAGE + 3 * page;
  void* map = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  unsigned char* region = static_cast<unsigned char*>(map);
  std::memset(region, 0xA5, len);
  // The table starts 100 bytes into the first page and ends 100 bytes short
  // of the last.
  unsigned char* table = region + 100;
  const std::size_t bytes = len - 200;
  quorvale::ReleasedPages release(table, bytes);
  release(bytes / 4);  // under the step: nothing yet
  EXPECT_EQ(std::count(region, region + len, 0xA5), static_cast<std::ptrdiff_t>(len));
  release(bytes);      // the whole table
  for (std::size_t i = 0; i < len; ++i) {
    const bool shared = i < page || i >= len - page;
    ASSERT_EQ(region[i], shared ? 0xA5 : 0) << "byte " << i << " of " << len;
  }
  ::munmap(map, len);
}
