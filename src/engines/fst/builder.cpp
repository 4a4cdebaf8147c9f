#include "fst/builder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <utility>

#include "fst/fst.hpp"
#include "fst/node.hpp"
#include "huge_pages.hpp"

namespace quorvale::fst::detail {
namespace {

unsigned width_of(std::uint64_t v) noexcept {
  unsigned w = 0;
  while (v != 0) {
    ++w;
    v >>= 8;
  }
  return w;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

std::uint64_t hash_node(const BuildNode& node) noexcept {
  std::uint64_t h = mix(node.final ? 1 : 0, node.final_output);
  for (const BuildTrans& t : node.trans) h = mix(mix(h, t.input), mix(t.output, t.target));
  return h;
}

// The take of a key is charged to a meter only where it is long: a loop over
// this many levels (or bytes) or more goes a stretch of that many at a time,
// each charged before it is done; a shorter one, as every loop of a short
// key, runs as it is, its key charged by the caller. The path's first this
// many levels are held one by one; those past them, which only a long key
// reaches, in runs of equal levels.
constexpr std::size_t kLongWork = std::size_t{1} << 12;
// The units a level weighs: writing one of the key before's nodes costs
// some tens of nanoseconds, comparing, copying or clearing a byte or a
// level a few at most (a meter asks every Pacer::BUDGET units).
constexpr std::uint64_t kNodeWork = 32;
constexpr std::uint64_t kLevelWork = 2;

// Calls fn(from, to) over [begin, end): at once without a meter or over a
// short range, else a stretch of kLongWork at a time, each charged `weight`
// units a level first and the staged bytes handed over after it. fn returns
// false to stop early.
template <class Fn>
void charged(const Charge& charge, std::size_t begin, std::size_t end, std::uint64_t weight, Fn&& fn) {
  if (charge.meter == nullptr || end - begin < kLongWork) {
    fn(begin, end);
    return;
  }
  for (std::size_t s = begin; s < end;) {
    const std::size_t e = end - s > kLongWork ? s + kLongWork : end;
    charge.meter->step((e - s) * weight);
    const bool more = fn(s, e);
    charge.hand_over(charge.wrapper);
    if (!more) return;
    s = e;
  }
}

// The length of the common prefix of a and b, both n bytes long.
std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept {
  std::size_t p = 0;
  // Eight bytes at a time: keys in order share long stems.
  for (; p + 8 <= n; p += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + p, 8);
    std::memcpy(&y, b + p, 8);
    if (x != y) {
      const std::uint64_t d = x ^ y;
      return p + static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d)) / 8;
    }
  }
  while (p < n && a[p] == b[p]) ++p;
  return p;
}

}  // namespace

// Suffix sharing: a fixed table of buckets, each remembering the two most
// recently used written nodes that hashed to it. Its memory is bounded
// whatever the number of keys; a node it forgot is merely written again.
//
// A bucket is two cache lines holding both ways whole: hashes, addresses and
// the nodes' contents, so that a lookup or a registration touches one pair of
// adjacent lines. Nodes of up to two transitions, nearly all of them, keep
// their transitions in the bucket; larger ones in a list of their own.
//
// Most nodes are known to be new before they are looked up: a node above
// one written just now points to it, and no registered node can. Such a
// node is registered a little later instead, its bucket fetched meanwhile,
// so that the build does not wait on the table's memory. Nothing changes
// but the timing: a bucket's operations still happen in their order (a
// lookup first registers what is pending for its bucket), and operations
// on different buckets do not meet.
//
// A node found again is most often followed by the parent it had the time
// before: each way remembers the bucket of the node compiled right after
// its own, and a find fetches that bucket ahead once the same bucket
// followed the node twice in a row (keys without shared suffixes would
// fetch at random otherwise). A wrong guess costs one fetch and changes nothing else.
struct BuilderCore::Registry {
  static constexpr std::size_t kBuckets = std::size_t(1) << 15;
  static constexpr std::size_t kMaxTransitions = 64;  // larger nodes rarely repeat
  static constexpr std::size_t kInline = 2;
  static constexpr std::size_t kPending = 32;
  static constexpr std::uint32_t kDone = UINT32_MAX;

  // A registered node's contents; transitions past kInline live in a list
  // of `lists`, which moves with the contents from way to way.
  struct Content {
    std::uint64_t final_output;
    std::uint64_t output[kInline];
    std::uint64_t target[kInline];
    std::uint32_t list;  // when len > kInline
    unsigned char len;   // at most kMaxTransitions
    unsigned char input[kInline];
    bool final;
  };
  static_assert(kMaxTransitions <= UCHAR_MAX);
  struct alignas(64) Bucket {
    std::uint32_t tag[2];   // the hash's high half: most unequal nodes fail on it
    // The bucket of the node compiled after this one, last time, with
    // kSure; in the bits between (kBuild), the same in both ways, the
    // build that last used the bucket when it is in the table.
    std::uint32_t next[2];
    std::uint64_t addr[2];  // 0: the way is empty (no written node has address 0)
    Content content[2];
  };
  static_assert(sizeof(Bucket) == 128);
  struct Pending {
    std::uint32_t bucket = kDone;
    std::uint64_t hash = 0;
    std::uint64_t addr = 0;
    Content content{};
  };

  // The table is not cleared between builds: each bucket carries the
  // number of the build that last used it (in its first line, which every
  // use reads), and a build reads a bucket another build left as empty,
  // clearing it at its first use. A build takes the table that the build
  // before it left (or makes one when none is free) and leaves it for the
  // next: one table stays made in the process, and no build pays for
  // buckets it does not use. A small build keeps the buckets it uses in
  // a small array instead, in the order of their first use, found through a
  // map of bucket numbers, so that it touches no more memory than it fills.
  // A bound on the build's keys (which bounds its nodes) sizes the array so
  // that its buckets never move, or sends a build known to be large to the
  // table at once; without one, the array holds kFew buckets and a build
  // that needs more moves them to the table. Either way a bucket reads as
  // it would in a table cleared at the start.
  static constexpr std::size_t kFew = 4096;
  // Key bytes from which a build takes the table at once.
  static constexpr std::uint64_t kLarge = std::uint64_t{1} << 14;
  // On huge pages where the system grants them: a build's buckets lie all
  // over the table, and on small pages nearly every one is a TLB miss.
  struct Table {
    Pages<Bucket> bucket = allocate_huge<Bucket>(kBuckets);
    std::uint32_t now = 0;  // the build holding the table, in kBuild's bits
  };
  Table* table = nullptr;                      // once many buckets are used
  // The table's buckets and build while it is held, at hand: the path to a
  // bucket is one load shorter.
  Bucket* in_table = nullptr;
  std::uint32_t now = 0;
  std::unique_ptr<std::uint16_t[]> slot_of;    // 0: unused, else 1 + its index in `few`
  std::unique_ptr<Bucket[]> few;               // each cleared when first used
  std::unique_ptr<std::uint16_t[]> bucket_of;  // the bucket of each one in `few`
  std::size_t capacity = 0;                    // of `few`
  std::size_t used = 0;
  static_assert(kBuckets <= UINT16_MAX + std::size_t{1});

  // The table no build holds, if any.
  static std::atomic<Table*> spare;

  // `key_bytes` bounds the bytes of the keys to come, and so the nodes to
  // register (UINT64_MAX: no bound known).
  explicit Registry(std::uint64_t key_bytes) {
    if (key_bytes != UINT64_MAX && key_bytes >= kLarge) {
      take_table();
      return;
    }
    capacity = key_bytes == UINT64_MAX ? kFew : static_cast<std::size_t>(std::min<std::uint64_t>(key_bytes + 1, kBuckets));
    slot_of.reset(new std::uint16_t[kBuckets]());
    few.reset(new Bucket[capacity]);
    bucket_of.reset(new std::uint16_t[capacity]);
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Leaves the table for the next build, or frees it when another build
  // left one meanwhile.
  ~Registry() {
    if (table == nullptr) return;
    Table* none = nullptr;
    if (!spare.compare_exchange_strong(none, table, std::memory_order_release, std::memory_order_relaxed)) delete table;
  }
  void take_table() {
    table = spare.exchange(nullptr, std::memory_order_acquire);
    if (table == nullptr) table = new Table;
    // A new table's first build, and every 65,535th build after it (when
    // the numbers start again), begins with every bucket cleared.
    table->now = (table->now + kBuildOne) & kBuild;
    if (table->now <= kBuildOne) {
      std::memset(static_cast<void*>(table->bucket.data()), 0, kBuckets * sizeof(Bucket));
      table->now = kBuildOne;
    }
    in_table = table->bucket.data();
    now = table->now;
  }

  // An empty bucket of build `now`: an empty way is told by its address
  // alone, as nothing reads the rest of a way whose address is 0 (clearing
  // a whole bucket was most of the cost of its first use).
  static void clear(Bucket& b, std::uint32_t now) noexcept {
    b.addr[0] = 0;
    b.addr[1] = 0;
    b.next[0] = now;
    b.next[1] = now;
  }

  // The bucket; a reference to one stays valid until the next call for a
  // bucket not used before.
  Bucket& bucket_at(std::size_t bucket) {
    if (in_table) {
      Bucket& b = in_table[bucket];
      if ((b.next[0] & kBuild) != now) clear(b, now);
      return b;
    }
    const std::uint16_t s = slot_of[bucket];
    if (s == 0) [[unlikely]] return first_use(bucket);
    return few[s - 1];
  }
  // Where the bucket lies, to fetch it ahead (null when it was never used:
  // nothing to fetch).
  const Bucket* peek(std::size_t bucket) const noexcept {
    if (in_table) return &in_table[bucket];
    const std::uint16_t s = slot_of[bucket];
    return s == 0 ? nullptr : &few[s - 1];
  }
  [[gnu::noinline]] Bucket& first_use(std::size_t bucket) {
    if (used == capacity) {
      to_table();
      return bucket_at(bucket);
    }
    clear(few[used], 0);
    bucket_of[used] = static_cast<std::uint16_t>(bucket);
    slot_of[bucket] = static_cast<std::uint16_t>(++used);
    return few[used - 1];
  }
  void to_table() {
    take_table();
    for (std::size_t s = 0; s < used; ++s) {
      Bucket& b = in_table[bucket_of[s]];
      b = few[s];
      b.next[0] |= now;
      b.next[1] |= now;
    }
    few.reset();
    slot_of.reset();
    bucket_of.reset();
  }
  // Lists of the nodes of more than kInline transitions; a forgotten node's
  // list is used again (last freed, first used: its memory is likely cached).
  std::vector<std::vector<BuildTrans>> lists;
  std::vector<std::uint32_t> free_lists;
  std::array<Pending, kPending> pending{};
  std::size_t first = 0;  // the oldest pending entry
  std::size_t count = 0;  // entries from `first` on, registered ones among them
  // How many pending entries wait on buckets of each low-bits class: a
  // lookup scans the queue only when its class has one.
  static constexpr std::size_t kClasses = 4096;
  std::array<unsigned char, kClasses> waiting{};

  void set(Content& c, const BuildNode& node) {
    c.final = node.final;
    c.final_output = node.final_output;
    c.len = static_cast<unsigned char>(node.trans.size());
    if (c.len > kInline) {
      if (free_lists.empty()) {
        c.list = static_cast<std::uint32_t>(lists.size());
        lists.emplace_back();
      } else {
        c.list = free_lists.back();
        free_lists.pop_back();
      }
      lists[c.list].assign(node.trans.begin(), node.trans.end());
      return;
    }
    for (std::size_t i = 0; i < c.len; ++i) {
      c.input[i] = node.trans[i].input;
      c.output[i] = node.trans[i].output;
      c.target[i] = node.trans[i].target;
    }
  }
  bool holds(const Content& c, const BuildNode& node) const noexcept {
    if (c.final != node.final || c.final_output != node.final_output || c.len != node.trans.size()) return false;
    if (c.len > kInline) return std::equal(node.trans.begin(), node.trans.end(), lists[c.list].begin());
    for (std::size_t i = 0; i < c.len; ++i) {
      const BuildTrans& t = node.trans[i];
      if (c.input[i] != t.input || c.output[i] != t.output || c.target[i] != t.target) return false;
    }
    return true;
  }

  static std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }
  // Marks a guess of `next` that came true the time before.
  static constexpr std::uint32_t kSure = std::uint32_t{1} << 31;
  // A bucket's number in `next`, and the bits of its build between it and kSure.
  static constexpr std::uint32_t kGuess = kBuckets - 1;
  static constexpr std::uint32_t kBuildOne = kBuckets;
  static constexpr std::uint32_t kBuild = kSure - kBuildOne;
  static_assert(kBuckets < kSure);

  // Notes the bucket compiled after a node in its way's `next`.
  static void note(std::uint32_t* next, std::size_t bucket) noexcept {
    const auto b = static_cast<std::uint32_t>(bucket);
    *next = ((*next & kGuess) == b ? b | kSure : b) | (*next & kBuild);
  }

  // The address of a registered node equal to `node`, or 0; a find in way 1
  // moves it to way 0. On a find, `*link` is where to note the bucket of the
  // node compiled next, whose guess is fetched now.
  std::uint64_t find(std::size_t bucket, std::uint64_t hash, const BuildNode& node, std::uint32_t** link) {
    settle(bucket);
    Bucket& b = bucket_at(bucket);
    const std::uint32_t tag = tag_of(hash);
    for (unsigned way = 0; way < 2; ++way) {
      if (b.addr[way] != 0 && b.tag[way] == tag && holds(b.content[way], node)) {
        const std::uint64_t addr = b.addr[way];
        if (b.next[way] & kSure) {
          if (const Bucket* ahead = peek(b.next[way] & kGuess)) {
            const char* line = reinterpret_cast<const char*>(ahead);
            __builtin_prefetch(line);
            __builtin_prefetch(line + 64);
          }
        }
        if (way == 1) swap_ways(b);
        *link = &b.next[0];
        return addr;
      }
    }
    return 0;
  }

  // Registers a node at once (its bucket was just read); its bucket.
  Bucket& add(std::size_t bucket, std::uint64_t hash, std::uint64_t addr, const BuildNode& node) {
    Bucket& b = enter(bucket, hash, addr);
    set(b.content[0], node);
    return b;
  }

  // Registers a node later; its bucket is fetched now.
  void add_later(std::size_t bucket, std::uint64_t hash, std::uint64_t addr, const BuildNode& node) {
    if (count == kPending) retire_first();
    Pending& p = pending[(first + count++) % kPending];
    p.bucket = static_cast<std::uint32_t>(bucket);
    ++waiting[bucket % kClasses];
    p.hash = hash;
    p.addr = addr;
    set(p.content, node);
    // A bucket of the table is fetched, not read: whether another build
    // left it is asked when the entry is registered.
    const char* line = reinterpret_cast<const char*>(in_table ? &in_table[bucket] : &bucket_at(bucket));
    __builtin_prefetch(line, 1);
    __builtin_prefetch(line + 64, 1);
  }

 private:
  // The new node takes way 0 (its contents are the caller's to set); way 0
  // moves to way 1, whose node is forgotten. The bucket is found once for
  // the whole registration.
  Bucket& enter(std::size_t bucket, std::uint64_t hash, std::uint64_t addr) {
    Bucket& b = bucket_at(bucket);
    if (b.addr[1] != 0 && b.content[1].len > kInline) free_lists.push_back(b.content[1].list);
    b.tag[1] = b.tag[0];
    b.next[1] = b.next[0];
    b.addr[1] = b.addr[0];
    b.content[1] = b.content[0];
    b.tag[0] = tag_of(hash);
    b.next[0] = static_cast<std::uint32_t>(bucket) | (b.next[1] & kBuild);  // no guess yet: its own, already at hand
    b.addr[0] = addr;
    return b;
  }

  static void swap_ways(Bucket& b) noexcept {
    std::swap(b.tag[0], b.tag[1]);
    std::swap(b.next[0], b.next[1]);
    std::swap(b.addr[0], b.addr[1]);
    std::swap(b.content[0], b.content[1]);
  }

  void apply(Pending& p) {
    enter(p.bucket, p.hash, p.addr).content[0] = p.content;
    --waiting[p.bucket % kClasses];
    p.bucket = kDone;
  }

  void retire_first() {
    Pending& p = pending[first];
    if (p.bucket != kDone) apply(p);
    first = (first + 1) % kPending;
    --count;
  }

  // Registers, in order, what is pending for this bucket.
  void settle(std::size_t bucket) {
    if (waiting[bucket % kClasses] == 0) return;
    for (std::size_t i = 0; i < count; ++i) {
      Pending& p = pending[(first + i) % kPending];
      if (p.bucket == bucket) apply(p);
    }
  }
};

std::atomic<BuilderCore::Registry::Table*> BuilderCore::Registry::spare{nullptr};

BuilderCore::BuilderCore() {
  stack_.resize(1);
  put_uint(kVersion, 8);
  put_uint(kMapType, 8);
}

BuilderCore::BuilderCore(BuilderCore&&) noexcept = default;
BuilderCore& BuilderCore::operator=(BuilderCore&&) noexcept = default;
BuilderCore::~BuilderCore() = default;

std::span<const unsigned char> BuilderCore::take() noexcept {
  taken_.swap(staging_);
  staging_.clear();
  crc_.update(taken_);
  return taken_;
}

void BuilderCore::put_uint(std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    staging_.push_back(static_cast<unsigned char>(v));
    v >>= 8;
  }
  pos_ += width;
}

void BuilderCore::expect(std::uint64_t key_bytes) noexcept {
  if (!registry_) key_bytes_ = key_bytes;
}

void BuilderCore::insert(std::span<const unsigned char> key, std::uint64_t value, const Charge& charge) {
  if (!registry_) registry_.reset(new Registry(key_bytes_));
  // Only a long key, or the key after one, reaches levels past the dense
  // ones or has loops over more than kLongWork levels: every other take runs
  // the plain loops.
  if (key.size() >= kLongWork || depth_ > kLongWork) {
    insert_long(key, value, charge);
  } else {
    insert_plain(key, value);
  }
}

[[gnu::always_inline]] inline void BuilderCore::check_order(std::span<const unsigned char> key,
                                                             std::size_t prefix) const {
  if (!has_last_key_) return;
  const std::size_t common = std::min(key.size(), last_.size());
  const bool greater = prefix < common ? key[prefix] > last_[prefix] : key.size() > last_.size();
  if (!greater) {
    throw Error(Error::Kind::Fst, key.size() == last_.size() && prefix == common
                                      ? "fst key inserted twice"
                                      : "fst keys out of order: a key below the previous one");
  }
}

void BuilderCore::insert_plain(std::span<const unsigned char> key, std::uint64_t value) {
  const std::size_t prefix =
      has_last_key_ ? common_prefix(key.data(), last_.data(), std::min(key.size(), last_.size())) : 0;
  check_order(key, prefix);
  freeze_plain(prefix);

  // Keep the common prefix's outputs no larger than the new value, pushing
  // the excess one node down. Level `prefix` is now the deepest: it has no
  // unwritten transition.
  for (std::size_t i = 0; i < prefix; ++i) {
    Unfinished& u = stack_[i];
    const std::uint64_t common = std::min(u.last_output, value);
    const std::uint64_t add = u.last_output - common;
    u.last_output = common;
    value -= common;
    if (add != 0) {
      Unfinished& next = stack_[i + 1];
      const std::size_t end = i + 1 < prefix ? stack_[i + 2].first() : trans_.size();
      for (std::size_t t = next.first(); t < end; ++t) trans_[t].output += add;
      if (next.final()) next.final_output += add;
      if (i + 1 < prefix) next.last_output += add;
    }
  }

  if (stack_.size() < key.size() + 1) stack_.resize(key.size() + 1);
  if (key.size() == prefix) {
    // Only the empty key, inserted first, ends on the root.
    stack_[prefix].first_final |= 1;
    stack_[prefix].final_output = value;
  } else {
    stack_[prefix].last_output = value;
    const Unfinished fresh{0, 0, std::uint64_t{trans_.size()} << 1};
    std::fill(stack_.begin() + static_cast<std::ptrdiff_t>(prefix + 1),
              stack_.begin() + static_cast<std::ptrdiff_t>(key.size() + 1), fresh);
    stack_[key.size()].first_final |= 1;
  }
  depth_ = key.size() + 1;
  last_.assign(key.begin(), key.end());
  has_last_key_ = true;
  ++len_;
}

void BuilderCore::insert_long(std::span<const unsigned char> key, std::uint64_t value, const Charge& charge) {
  std::size_t prefix = 0;
  if (has_last_key_) {
    const std::size_t common = std::min(key.size(), last_.size());
    charged(charge, 0, common, kLevelWork, [&](std::size_t from, std::size_t to) {
      prefix = from + common_prefix(key.data() + from, last_.data() + from, to - from);
      return prefix == to;
    });
  }
  check_order(key, prefix);
  freeze_long(prefix, charge);

  // The outputs of the common prefix, as insert_plain keeps them. A level
  // with no output to share changes nothing, nor does the level below it:
  // a run of such levels is passed at once.
  for (std::size_t i = 0; i < prefix;) {
    if (i >= kLongWork) {
      const std::size_t r = run_of(i);
      if (deep_[r].u.last_output == 0) {
        i = std::min(run_end(r), prefix);
        continue;
      }
      if (charge.meter != nullptr) charge.meter->step(kLevelWork);
    }
    Unfinished u = level(i);
    const std::uint64_t common = std::min(u.last_output, value);
    const std::uint64_t add = u.last_output - common;
    value -= common;
    if (add != 0) {
      u.last_output = common;
      set_level(i, u);
      Unfinished next = level(i + 1);
      const std::size_t end = i + 1 < prefix ? level(i + 2).first() : trans_.size();
      for (std::size_t t = next.first(); t < end; ++t) trans_[t].output += add;
      if (next.final()) next.final_output += add;
      if (i + 1 < prefix) next.last_output += add;
      set_level(i + 1, next);
    }
    ++i;
  }

  Unfinished top = level(prefix);
  if (key.size() == prefix) {
    top.first_final |= 1;
    top.final_output = value;
    set_level(prefix, top);
  } else {
    top.last_output = value;
    set_level(prefix, top);
    // The levels the key adds: a fresh one each, and its end final. Past
    // the dense levels they are one run and the last level.
    const Unfinished fresh{0, 0, std::uint64_t{trans_.size()} << 1};
    Unfinished end = fresh;
    end.first_final |= 1;
    const std::size_t dense_end = std::min(key.size() + 1, kLongWork);
    if (prefix + 1 < dense_end) {
      if (stack_.size() < dense_end) stack_.resize(dense_end);
      std::fill(stack_.begin() + static_cast<std::ptrdiff_t>(prefix + 1),
                stack_.begin() + static_cast<std::ptrdiff_t>(dense_end), fresh);
    }
    const std::size_t from = std::max(prefix + 1, kLongWork);
    if (from < key.size()) deep_.push_back(Run{from, fresh});
    if (key.size() >= kLongWork) {
      deep_.push_back(Run{key.size(), end});
    } else {
      stack_[key.size()] = end;
    }
  }
  depth_ = key.size() + 1;
  // The bytes shared with the key before are in place already.
  last_.resize(prefix);
  charged(charge, prefix, key.size(), kLevelWork, [&](std::size_t from, std::size_t to) {
    last_.insert(last_.end(), key.begin() + static_cast<std::ptrdiff_t>(from),
                 key.begin() + static_cast<std::ptrdiff_t>(to));
    return true;
  });
  has_last_key_ = true;
  ++len_;
}

[[gnu::always_inline]] inline void BuilderCore::push_up(const BuildTrans& up, std::size_t first, std::size_t& end) {
  if (first < end) {
    trans_[first] = up;
    trans_.resize(first + 1);
  } else {
    trans_.push_back(up);
  }
  end = first + 1;
}

// Writes the levels below `depth` deepest first, each becoming the written
// transition of the level above it on the last key's byte there.
void BuilderCore::freeze_plain(std::size_t depth) {
  link_ = nullptr;  // a node's parent is compiled next only within one freeze
  std::size_t end = trans_.size();  // of the deepest level's transitions
  for (std::size_t i = depth_; i-- > depth + 1;) {
    const Unfinished& u = stack_[i];
    const std::size_t first = u.first();
    const std::uint64_t addr =
        compile(BuildNode{u.final(), u.final_output, std::span<const BuildTrans>(trans_.data() + first, end - first)});
    // Its transitions give way to the one that leads to it.
    push_up(BuildTrans{stack_[i - 1].last_output, addr, last_[i - 1]}, first, end);
  }
  depth_ = depth + 1;
}

// freeze_plain over levels that may lie past the dense ones, a stretch of
// kLongWork levels at a time: each charged first, the bytes staged so far
// handed over after it.
void BuilderCore::freeze_long(std::size_t depth, const Charge& charge) {
  link_ = nullptr;
  std::size_t end = trans_.size();
  // Levels are read deepest first: the run holding the next one is found
  // from the one before.
  std::size_t r = deep_.size();
  const auto at = [&](std::size_t i) -> const Unfinished& {
    if (i < kLongWork) return stack_[i];
    while (deep_[r - 1].from > i) --r;
    return deep_[r - 1].u;
  };
  for (std::size_t i = depth_; i > depth + 1;) {
    const std::size_t stop = i - std::min(i - depth - 1, kLongWork);
    if (charge.meter != nullptr) charge.meter->step((i - stop) * kNodeWork);
    for (; i > stop; --i) {
      const Unfinished& u = at(i - 1);
      const std::size_t first = u.first();
      const std::uint64_t addr =
          compile(BuildNode{u.final(), u.final_output, std::span<const BuildTrans>(trans_.data() + first, end - first)});
      push_up(BuildTrans{at(i - 2).last_output, addr, last_[i - 2]}, first, end);
    }
    charge.hand_over(charge.wrapper);
  }
  depth_ = depth + 1;
  while (!deep_.empty() && deep_.back().from >= depth_) deep_.pop_back();
}

const BuilderCore::Unfinished& BuilderCore::level(std::size_t i) const noexcept {
  return i < kLongWork ? stack_[i] : deep_[run_of(i)].u;
}

std::size_t BuilderCore::run_of(std::size_t i) const noexcept {
  const auto after = std::upper_bound(deep_.begin(), deep_.end(), i,
                                      [](std::size_t level, const Run& run) { return level < run.from; });
  return static_cast<std::size_t>(after - deep_.begin()) - 1;
}

void BuilderCore::set_level(std::size_t i, const Unfinished& u) {
  if (i < kLongWork) {
    stack_[i] = u;
    return;
  }
  const std::size_t r = run_of(i);
  const Unfinished old = deep_[r].u;
  if (old.final_output == u.final_output && old.last_output == u.last_output && old.first_final == u.first_final)
    return;
  const std::size_t from = deep_[r].from, to = run_end(r);
  const auto at = deep_.begin() + static_cast<std::ptrdiff_t>(r);
  // Level i becomes a run of its own, between what is left of its run. A
  // key sets the last level; only values that are not ranks push outputs
  // down a stem, splitting runs inside it (each split charged by the take).
  if (from == i && to == i + 1) {
    deep_[r].u = u;
  } else if (from == i) {
    deep_[r].from = i + 1;
    deep_.insert(at, Run{i, u});
  } else if (to == i + 1) {
    deep_.insert(at + 1, Run{i, u});
  } else {
    deep_.insert(at + 1, {Run{i, u}, Run{i + 1, old}});
  }
}

void BuilderCore::finish_nodes(const Charge& charge) {
  if (depth_ > kLongWork) {
    freeze_long(0, charge);
  } else {
    freeze_plain(0);
  }
  const Unfinished& r = stack_[0];
  const BuildNode root{r.final(), r.final_output, std::span<const BuildTrans>(trans_).subspan(r.first())};
  if (root.final && root.trans.empty() && root.final_output == 0) {
    root_ = 0;  // only the empty key: the root is the empty final node
  } else {
    root_ = write_node(root);
  }
  put_uint(len_, 8);
  put_uint(root_, 8);
}

void BuilderCore::finish_checksum() { put_uint(mask_crc(crc_.value()), 4); }

std::uint64_t BuilderCore::compile(const BuildNode& node) {
  // The node written by the call before, if it wrote one: nothing
  // registered points to it yet.
  const std::uint64_t fresh = std::exchange(fresh_, 0);
  std::uint32_t* const link = std::exchange(link_, nullptr);
  if (node.final && node.trans.empty() && node.final_output == 0) return 0;
  if (node.trans.size() > Registry::kMaxTransitions) return fresh_ = write_node(node);
  const std::uint64_t h = hash_node(node);
  Registry& r = *registry_;
  const std::size_t bucket = h & (Registry::kBuckets - 1);
  if (link != nullptr) Registry::note(link, bucket);
  if (fresh != 0 && !node.trans.empty() && node.trans.back().target == fresh) {
    fresh_ = write_node(node);
    // A small build's buckets lie close together, in the cache already:
    // waiting for one gains nothing there.
    if (r.in_table) r.add_later(bucket, h, fresh_, node);
    else r.add(bucket, h, fresh_, node);
    return fresh_;
  }
  if (const std::uint64_t addr = r.find(bucket, h, node, &link_)) return addr;
  fresh_ = write_node(node);
  link_ = &r.add(bucket, h, fresh_, node).next[0];
  return fresh_;
}

std::uint64_t BuilderCore::write_node(const BuildNode& node) {
  const std::uint64_t start = pos_;
  const std::size_t n = node.trans.size();
  auto delta_of = [start](const BuildTrans& t) { return t.target == 0 ? 0 : start - t.target; };

  if (!node.final && n == 1) {
    const BuildTrans& t = node.trans[0];
    const unsigned char code = input_code(t.input);
    if (t.output == 0 && t.target != 0 && t.target + 1 == start) {
      if (code == 0) staging_.push_back(t.input);
      staging_.push_back(static_cast<unsigned char>(0xC0 | code));
      pos_ += code == 0 ? 2 : 1;
      return pos_ - 1;
    }
    const std::uint64_t d = delta_of(t);
    const unsigned tw = std::max(1u, width_of(d));
    const unsigned ow = width_of(t.output);
    put_uint(t.output, ow);
    put_uint(d, tw);
    staging_.push_back(static_cast<unsigned char>(tw << 4 | ow));
    if (code == 0) staging_.push_back(t.input);
    staging_.push_back(static_cast<unsigned char>(0x80 | code));
    pos_ += code == 0 ? 3 : 2;
    return pos_ - 1;
  }

  std::uint64_t any_delta = 0, any_output = node.final ? node.final_output : 0;
  for (const BuildTrans& t : node.trans) {
    any_delta |= delta_of(t);
    any_output |= t.output;
  }
  const unsigned tw = n == 0 ? 0 : std::max(1u, width_of(any_delta));
  const unsigned ow = width_of(any_output);
  const std::size_t before = staging_.size();
  if (node.final) put_uint(node.final_output, ow);
  for (std::size_t i = n; i-- > 0;) put_uint(node.trans[i].output, ow);
  for (std::size_t i = n; i-- > 0;) put_uint(delta_of(node.trans[i]), tw);
  for (std::size_t i = n; i-- > 0;) staging_.push_back(node.trans[i].input);
  if (n > 32) {
    const std::size_t at = staging_.size();
    staging_.resize(at + 256, 255);
    for (std::size_t i = 0; i < n; ++i) staging_[at + node.trans[i].input] = static_cast<unsigned char>(i);
  }
  staging_.push_back(static_cast<unsigned char>(tw << 4 | ow));
  if (n == 0 || n >= 64) staging_.push_back(static_cast<unsigned char>(n == 256 ? 1 : n));
  staging_.push_back(static_cast<unsigned char>((node.final ? 0x40 : 0) | (n >= 1 && n <= 63 ? n : 0)));
  // put_uint already counted its bytes; count the rest.
  const std::size_t written = staging_.size() - before;
  const std::size_t counted = (node.final ? ow : 0) + n * (ow + tw);
  pos_ += written - counted;
  return pos_ - 1;
}

}  // namespace quorvale::fst::detail
