// Building an FST map from keys in ascending byte order.
//
// MapBuilder<Sink> writes into any sink offering
//   void write_all(std::span<const unsigned char>)
// which throws on failure. The sink may already hold bytes (a file form writes
// its own magic first): node addresses count from the builder's first byte.
// The same code path serves every sink, so the same keys give the same bytes.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "forced_unwind.hpp"
#include "fst/crc32c.hpp"
#include "fst/error.hpp"
#include "pause.hpp"

namespace quorvale::fst {

template <class S>
concept ByteSink = requires(S& s, std::span<const unsigned char> bytes) { s.write_all(bytes); };

// A growable in-memory sink.
class MemorySink {
 public:
  // Grown, then copied into: GCC 12 warns falsely (-Wstringop-overflow) on an
  // insert at the end after a short first write.
  void write_all(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return;
    const std::size_t at = buf_.size();
    buf_.resize(at + bytes.size());
    std::memcpy(buf_.data() + at, bytes.data(), bytes.size());
  }
  const std::vector<unsigned char>& bytes() const noexcept { return buf_; }
  std::vector<unsigned char> take() noexcept { return std::move(buf_); }

 private:
  std::vector<unsigned char> buf_;
};

namespace detail {

struct BuildTrans {
  std::uint64_t output;
  std::uint64_t target;
  unsigned char input;
  bool operator==(const BuildTrans&) const = default;
};

// A node as it is compiled: its transitions are a view of the builder's.
struct BuildNode {
  bool final = false;
  std::uint64_t final_output = 0;
  std::span<const BuildTrans> trans;
};

// How the take of a long key is paced: the build's meter (none: not at all),
// and the wrapper's hand-over of the bytes staged so far to its sink, so
// that a long key's nodes go out a stretch at a time rather than pile up.
struct Charge {
  Pacer* meter = nullptr;
  void (*hand_over)(void*) = nullptr;
  void* wrapper = nullptr;
};

// Sink-independent part: the unfinished path of the last key, the registry of
// written nodes, and the encoder. Encoded bytes collect in a staging buffer
// that the wrapper hands to its sink.
class BuilderCore {
 public:
  BuilderCore();
  BuilderCore(BuilderCore&&) noexcept;
  BuilderCore& operator=(BuilderCore&&) noexcept;
  ~BuilderCore();

  // Before the first key: the keys to come hold at most `key_bytes` bytes
  // together. Only the builder's memory and speed depend on it.
  void expect(std::uint64_t key_bytes) noexcept;
  // The work of a long key's take goes a stretch at a time (see kLongWork),
  // each charged to the meter, when there is one, which may end the insert
  // by throwing; the staged bytes are handed over after each.
  void insert(std::span<const unsigned char> key, std::uint64_t value, const Charge& charge);
  // Writes the remaining nodes, the root and the footer but the checksum;
  // the last key's nodes are charged as an insert's are.
  void finish_nodes(const Charge& charge);
  // Appends the masked checksum of everything handed out so far.
  void finish_checksum();

  std::uint64_t len() const noexcept { return len_; }
  std::uint64_t bytes_written() const noexcept { return pos_; }
  std::uint64_t root_addr() const noexcept { return root_; }

  // Bytes encoded but not yet handed to the sink; take() folds them into the
  // checksum and returns them (valid until the next call into the core).
  std::size_t staged() const noexcept { return staging_.size(); }
  std::span<const unsigned char> take() noexcept;

  enum class State { Open, Finished, Failed };
  State state = State::Open;

 private:
  // A node on the path of the last key, not yet written. Its transitions
  // written so far lie in trans_ from first() up to the next level's first()
  // (to the end for the deepest level: only it gains transitions, as the
  // levels below it are written). Every level i but the deepest also has the
  // transition on the last key's byte there, last_[i], not yet written,
  // whose output is `last_output`.
  struct Unfinished {
    std::uint64_t final_output;
    std::uint64_t last_output;
    std::uint64_t first_final;  // first << 1, and 1 when final (packed by hand: bit-fields copy slowly)
    std::size_t first() const noexcept { return static_cast<std::size_t>(first_final >> 1); }
    bool final() const noexcept { return (first_final & 1) != 0; }
  };
  static_assert(sizeof(Unfinished) == 24);
  // Levels [from, the next run's from or depth_) past the dense ones, each
  // equal to u. A key's levels past the key before it are alike (no output,
  // no transition yet) but its last, so that a long key's path takes a few
  // runs, not 24 bytes a byte.
  struct Run {
    std::size_t from;
    Unfinished u;
  };
  struct Registry;

  // The take of a key that reaches no level past the dense ones and has no
  // long loop, and the take of any other (its loops in stretches, charged
  // to the meter when there is one); each writes the levels below `depth`
  // of the key before first.
  void insert_plain(std::span<const unsigned char> key, std::uint64_t value);
  void insert_long(std::span<const unsigned char> key, std::uint64_t value, const Charge& charge);
  void check_order(std::span<const unsigned char> key, std::size_t prefix) const;
  void freeze_plain(std::size_t depth);
  void freeze_long(std::size_t depth, const Charge& charge);
  // The written node's transition `up` takes the place of the transitions
  // [first, end) it was written with.
  void push_up(const BuildTrans& up, std::size_t first, std::size_t& end);
  // Level i (below depth_), wherever it is held; setting one past the dense
  // levels splits its run.
  const Unfinished& level(std::size_t i) const noexcept;
  void set_level(std::size_t i, const Unfinished& u);
  std::size_t run_of(std::size_t i) const noexcept;
  std::size_t run_end(std::size_t r) const noexcept { return r + 1 < deep_.size() ? deep_[r + 1].from : depth_; }
  std::uint64_t compile(const BuildNode& node);
  std::uint64_t write_node(const BuildNode& node);
  void put_uint(std::uint64_t v, unsigned width);

  std::vector<Unfinished> stack_;  // the dense levels
  std::vector<Run> deep_;          // the levels past them, in order
  std::size_t depth_ = 1;          // live levels: the last key's length + 1
  std::vector<BuildTrans> trans_;
  std::vector<unsigned char> last_;
  bool has_last_key_ = false;
  std::uint64_t len_ = 0;
  std::uint64_t pos_ = 0;   // bytes encoded so far, staged or handed out
  std::uint64_t root_ = 0;
  std::uint64_t fresh_ = 0;  // the node the last compile wrote, 0 if none
  std::uint32_t* link_ = nullptr;  // where the last compile notes the bucket of the next one
  std::vector<unsigned char> staging_;
  std::vector<unsigned char> taken_;  // the view take() returned
  Crc32c crc_;
  std::uint64_t key_bytes_ = UINT64_MAX;  // expect()'s bound, UINT64_MAX when none
  std::unique_ptr<Registry> registry_;     // made at the first key
};

}  // namespace detail

template <ByteSink Sink>
class MapBuilder {
 public:
  // The sink must outlive the builder. Movable, not copyable.
  explicit MapBuilder(Sink& sink) : sink_(&sink) {}

  // Inserts a key above every key inserted so far. A key below or equal to the
  // previous one is refused (Error, kind Fst) and leaves the builder as it
  // was; a sink failure is Error kind Io and ends the build.
  void insert(std::span<const unsigned char> key, std::uint64_t value) { insert_charged(key, value, nullptr); }
  void insert(std::string_view key, std::uint64_t value) { insert(as_bytes(key), value); }
  // The same for a build that asks as it goes: the take of a long key (its
  // comparison with the key before, the nodes of the key before that it
  // writes, its own levels) is charged to `meter` a stretch at a time, so a
  // key of 10^8 bytes asks as often as many short ones. What the meter's ask
  // throws ends the build as a failure midway does.
  void insert(std::span<const unsigned char> key, std::uint64_t value, Pacer& meter) {
    insert_charged(key, value, &meter);
  }
  void insert(std::string_view key, std::uint64_t value, Pacer& meter) { insert(as_bytes(key), value, meter); }
  // Before the first insert: the keys to come hold at most `key_bytes` bytes
  // together, which sizes the builder's memory for them. Nothing but memory
  // and speed depends on it; a bound given after the first key is ignored.
  void expect(std::uint64_t key_bytes) noexcept { core_.expect(key_bytes); }

  // Writes the root, the key count, the root address and the checksum.
  void finish() { finish_charged(nullptr); }
  // The same, the last key's nodes charged to `meter` as insert charges them.
  void finish(Pacer& meter) { finish_charged(&meter); }

  std::uint64_t len() const noexcept { return core_.len(); }
  std::uint64_t bytes_written() const noexcept { return core_.bytes_written(); }
  std::uint64_t root_addr() const noexcept { return core_.root_addr(); }

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;

  static std::span<const unsigned char> as_bytes(std::string_view key) noexcept {
    return {reinterpret_cast<const unsigned char*>(key.data()), key.size()};
  }

  // The pacing of a long key's take: the meter, and this builder's flush of
  // what has been staged once it is full.
  detail::Charge charge(Pacer* meter) noexcept {
    return {meter, [](void* self) {
              MapBuilder& b = *static_cast<MapBuilder*>(self);
              if (b.core_.staged() >= kFlushAt) b.flush();
            },
            this};
  }

  void insert_charged(std::span<const unsigned char> key, std::uint64_t value, Pacer* meter) {
    check_open();
    try {
      core_.insert(key, value, charge(meter));
    } catch (const Error&) {
      throw;  // a refused key: nothing was changed
    } catch (...) {
      // Out of memory, or stopped by the meter, midway.
      core_.state = detail::BuilderCore::State::Failed;
      throw;
    }
    if (core_.staged() >= kFlushAt) flush();
  }

  void finish_charged(Pacer* meter) {
    check_open();
    try {
      core_.finish_nodes(charge(meter));
    } catch (...) {
      core_.state = detail::BuilderCore::State::Failed;
      throw;
    }
    flush();
    core_.finish_checksum();
    flush();
    core_.state = detail::BuilderCore::State::Finished;
  }

  void check_open() const {
    if (core_.state == detail::BuilderCore::State::Finished) throw Error(Error::Kind::Fst, "fst builder already finished");
    if (core_.state == detail::BuilderCore::State::Failed) throw Error(Error::Kind::Io, "fst builder's sink failed earlier");
  }

  void flush() {
    if (core_.staged() == 0) return;
    std::span<const unsigned char> out = core_.take();
    try {
      sink_->write_all(out);
    } catch (const std::bad_alloc&) {
      // A sink in memory that cannot grow: out of memory, not a failed write.
      core_.state = detail::BuilderCore::State::Failed;
      throw;
    } catch (const std::exception& e) {
      core_.state = detail::BuilderCore::State::Failed;
      throw Error(Error::Kind::Io, e.what(), std::current_exception());
    } catch (...) {
      core_.state = detail::BuilderCore::State::Failed;
      if (handling_forced_unwind()) throw;
      throw Error(Error::Kind::Io, "fst sink failed", std::current_exception());
    }
  }

  Sink* sink_;
  detail::BuilderCore core_;
};

}  // namespace quorvale::fst
