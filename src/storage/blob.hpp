// Blob framing shared by every index kind: checksums, owned or mapped blob
// bytes, the writers into memory and through a checksum, and the save of a
// blob through the output unit (output/output.hpp), asking a stop probe as
// its bytes go through. Files themselves are the unit's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <bit>
#include <concepts>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "threads.hpp"
#include "pages.hpp"
#include "pause.hpp"
#include "output/file.hpp"
#include "output/output.hpp"

namespace quorvale {

// Little-endian loads and stores; memcpy keeps them free of alignment faults.
inline std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline std::uint32_t load_le32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline std::uint16_t load_le16(const unsigned char* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void store_le64(unsigned char* p, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline void store_le32(unsigned char* p, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_le16(unsigned char* p, std::uint16_t v) noexcept {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline constexpr std::uint64_t PHI = 0x9e3779b97f4a7c15ULL;

// The 64-bit finaliser that closes both checksums (and seeds splitmix64).
inline constexpr std::uint64_t fin(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// Streaming payload checksum: any split of the input gives the same value.
class BlockHasher {
 public:
  void update(std::span<const unsigned char> bytes) noexcept;
  void update(std::string_view bytes) noexcept {
    update(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  // The checksum of everything fed so far; feeding may go on afterwards.
  std::uint64_t finish() const noexcept;

 private:
  static std::uint64_t step(std::uint64_t state, std::uint64_t word) noexcept {
    state = (state ^ word) * 0xbf58476d1ce4e5b9ULL;
    return state ^ (state >> 29);
  }

  std::uint64_t state_ = PHI;
  unsigned char pending_[8] = {};
  std::uint64_t pending_len_ = 0;
  std::uint64_t total_ = 0;
};

namespace blob {

// Payload checksum of one byte sequence.
std::uint64_t hash_block(std::span<const unsigned char> bytes) noexcept;

// Maps in the pages of bytes about to be read in full (a section of a mapped
// blob that a loader copies) by one request, instead of a fault on every few
// pages. Advice only; bytes already in memory cost a walk of their pages.
void prefault(std::span<const unsigned char> bytes) noexcept;

// fin(FNV-1a 64 of the bytes), unseeded: the header checksum before it is
// cut to 32 bits, and the planner's sample hash of a key.
std::uint64_t header_hash(std::span<const unsigned char> bytes) noexcept;
inline std::uint64_t header_hash(std::string_view bytes) noexcept {
  return header_hash(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Header checksum: the low 32 bits of header_hash of the header bytes.
inline std::uint32_t header_checksum(std::span<const unsigned char> header) noexcept {
  return static_cast<std::uint32_t>(header_hash(header));
}

}  // namespace blob

// Byte sinks over memory and checksums; the file writer is output/file.hpp's.

// Appends to a byte vector (serialising into memory).
class VecWriter {
 public:
  explicit VecWriter(std::vector<unsigned char>& out) noexcept : out_(out) {}
  // Grown, then copied into: GCC 12 warns falsely (-Wstringop-overflow) on an
  // insert at the end of a vector it knows to be empty or short.
  void write_all(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return;
    const std::size_t at = out_.size();
    out_.resize(at + bytes.size());
    std::memcpy(out_.data() + at, bytes.data(), bytes.size());
  }

 private:
  std::vector<unsigned char>& out_;
};

// Passes bytes to a writer and, once it has taken them all, to a payload
// hasher and a byte count: the checksum covers exactly the bytes written, in
// order. Bytes of a failed write are neither hashed nor counted.
template <class W>
class Hashed {
 public:
  explicit Hashed(W& inner, BlockHasher hasher = {}) noexcept : inner_(inner), hasher_(hasher) {}
  void write_all(std::span<const unsigned char> bytes) {
    inner_.write_all(bytes);
    hasher_.update(bytes);
    count_ += bytes.size();
  }
  W& inner() noexcept { return inner_; }
  // What the inner writer asks, where it asks anything.
  const StopProbe& stop() const noexcept
    requires requires(const W& w) { w.stop(); }
  {
    return inner_.stop();
  }
  BlockHasher& hasher() noexcept { return hasher_; }
  std::uint64_t finish() const noexcept { return hasher_.finish(); }
  // Bytes written through this writer so far.
  std::uint64_t count() const noexcept { return count_; }

 private:
  W& inner_;
  BlockHasher hasher_;
  std::uint64_t count_ = 0;
};

template <class T>
class GrowingPages;

namespace blob {

// The read-only, reference-counted bytes a loaded index reads from: an owned
// copy or a read-only shared map of a whole file. Views cut from a view share
// its owner, which lives as long as the longest-lived view.
class SharedBytes {
 public:
  SharedBytes() noexcept = default;  // an empty owned view without storage

  // Copies the bytes into a Pages buffer (2 MiB-aligned when large);
  // `pause` is called between chunks of a long copy.
  static SharedBytes from_owned(std::span<const unsigned char> bytes, const Pause& pause);
  static SharedBytes from_owned(std::vector<unsigned char>&& bytes);
  static SharedBytes from_pages(Pages<unsigned char>&& pages);
  // The first `len` bytes of a table grown as it filled (len at most its size).
  static SharedBytes from_growing(GrowingPages<unsigned char>&& pages, std::size_t len);
  // Reads the file `in` to its end into one owned buffer: the loader of
  // every kind that takes a whole file into memory. The size the system
  // reports is only the first reservation, so a pipe, a FIFO, /dev/stdin or a
  // file that grows while it is read gives all its bytes; a regular file of
  // unchanged size is read straight into a buffer of exactly its size.
  // Failures are Io errors: the system's (read), or OutOfMemory for a size
  // no buffer can hold. `pause` is called between chunks of a long read.
  static SharedBytes read_file(output::Input& in, const Pause& pause);
  // The same of the file at `path`, opened for the read alone (an Input's
  // errors: the system's, a directory refused).
  static SharedBytes read_file(const std::string& path, const Pause& pause);
  // Maps the whole file `in` read-only and shared. An empty file gives an
  // empty view without a map.
  static SharedBytes map_file(output::Input& in);
  // The same of the file at `path`, opened for the map alone.
  static SharedBytes map_file(const std::string& path);

  bool is_mapped() const noexcept { return mapped_; }
  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::span<const unsigned char> bytes() const noexcept { return {data_, len_}; }
  const unsigned char& operator[](std::size_t i) const noexcept { return data_[i]; }
  // The sub-range offset..offset+len, sharing the owner; it must lie inside.
  SharedBytes slice(std::size_t offset, std::size_t len) const;
  // Number of views sharing this view's owner (0 for an ownerless view).
  long use_count() const noexcept { return owner_.use_count(); }

  struct Owner {
    virtual ~Owner() = default;
  };

 private:
  SharedBytes(std::shared_ptr<const Owner> owner, const unsigned char* data, std::size_t len, bool mapped) noexcept
      : owner_(std::move(owner)), data_(data), len_(len), mapped_(mapped) {}

  std::shared_ptr<const Owner> owner_;
  const unsigned char* data_ = empty_bytes();
  std::size_t len_ = 0;
  bool mapped_ = false;

  static const unsigned char* empty_bytes() noexcept {
    static const unsigned char none[1] = {0};
    return none;
  }
};

// An index's whole blob in one buffer of exactly its length, for any index
// type offering serialized_len() and write_to(W&) over a byte sink.
template <class Index>
std::vector<unsigned char> blob_bytes(const Index& index) {
  std::vector<unsigned char> out;
  out.reserve(static_cast<std::size_t>(index.serialized_len()));
  VecWriter w(out);
  index.write_to(w);
  return out;
}

// Runs over a stream of bytes cut at every Stride bytes: take(piece) for
// each piece, at_end() each time another Stride bytes have gone through.
template <std::size_t Stride>
class Strides {
 public:
  template <class Take, class AtEnd>
  void pass(std::span<const unsigned char> bytes, Take&& take, AtEnd&& at_end) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), left_);
      take(bytes.first(n));
      bytes = bytes.subspan(n);
      left_ -= n;
      if (left_ == 0) {
        left_ = Stride;
        at_end();
      }
    }
  }

 private:
  std::size_t left_ = Stride;
};

// Passes a blob's bytes on to a buffered writer, asking `stop` each time
// another STRIDE bytes have gone through: a long save stops partway rather
// than once all of it is written.
class AskingWriter {
 public:
  static constexpr std::size_t STRIDE = std::size_t{16} << 20;
  AskingWriter(BufWriter& to, const StopProbe& stop) noexcept : to_(to), stop_(stop) {}
  AskingWriter(BufWriter& to, const StopProbe&& stop) = delete;  // kept by reference: never a temporary
  void write_all(std::span<const unsigned char> bytes) {
    strides_.pass(bytes, [this](std::span<const unsigned char> piece) { to_.write_all(piece); },
                  [this] {
                    to_.flush();
                    to_.file().write_behind();
                    stop_if(stop_);
                  });
  }
  void write_all(std::string_view bytes) {
    write_all(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  // What it asks, for a pass over the blob ahead of its writing (a checksum
  // its header carries).
  const StopProbe& stop() const noexcept { return stop_; }

 private:
  BufWriter& to_;
  const StopProbe& stop_;
  Strides<STRIDE> strides_;
};

// The stop probe a byte sink asks (a save's), or none (a buffer in memory).
template <class W>
const StopProbe& stop_of(const W& w) noexcept {
  if constexpr (requires { { w.stop() } -> std::convertible_to<const StopProbe&>; }) {
    return w.stop();
  } else {
    return nothing_to_stop;
  }
}

// Fills a buffer of exactly a blob's length: the sink a blob is written
// into when it goes straight into memory made for it, a PIECE of bytes at a
// time, asking `stop` after each (a blob can be gigabytes), and handing
// `stop` on to a checksum's pass ahead of the writing. Writing past the end
// is a broken invariant.
class SpanFill {
 public:
  static constexpr std::size_t PIECE = std::size_t{1} << 20;
  SpanFill(std::span<unsigned char> out, const StopProbe& stop) noexcept : out_(out), stop_(stop) {}
  SpanFill(std::span<unsigned char> out, const StopProbe&& stop) = delete;  // kept by reference
  void write_all(std::span<const unsigned char> bytes) {
    if (bytes.size() > out_.size() - at_) panic("a blob is as long as its serialized_len");
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), PIECE - at_ % PIECE);
      std::memcpy(out_.data() + at_, bytes.data(), n);
      at_ += n;
      bytes = bytes.subspan(n);
      if (at_ % PIECE == 0) stop_if(stop_);
    }
  }
  const StopProbe& stop() const noexcept { return stop_; }
  bool full() const noexcept { return at_ == out_.size(); }

 private:
  std::span<unsigned char> out_;
  const StopProbe& stop_;
  std::size_t at_ = 0;
};

// Feeds a checksum, asking `stop` each time another STRIDE bytes have gone
// through, as their writing will: a header's checksum over gigabytes,
// computed before any of them is written, must not leave a save deaf.
class AskingHasher {
 public:
  AskingHasher(BlockHasher& hasher, const StopProbe& stop) noexcept : hasher_(hasher), stop_(stop) {}
  AskingHasher(BlockHasher& hasher, const StopProbe&& stop) = delete;  // kept by reference: never a temporary
  void update(std::span<const unsigned char> bytes) {
    strides_.pass(bytes, [this](std::span<const unsigned char> piece) { hasher_.update(piece); },
                  [this] { stop_if(stop_); });
  }

 private:
  BlockHasher& hasher_;
  const StopProbe& stop_;
  Strides<AskingWriter::STRIDE> strides_;
};


// Stages a blob in `out` through an 8 KiB buffered writer: fill(BufWriter&,
// AskingWriter&) writes it through the asking writer, and straight to the
// buffer only to seek and patch what that has written. `stop` is asked
// before the file is made, every 16 MiB as it is written, and once it is
// written; a yes ends the save there (IndexError Io Interrupted).
template <class Fill>
void save_asking(output::Output& out, const StopProbe& stop, Fill&& fill) {
  stop_if(stop);
  out.stage(
      [&](File& file) {
        BufWriter buf(file);
        AskingWriter w(buf, stop);
        fill(buf, w);
        buf.flush();
        stop_if(stop);
      },
      stop);
}

// Stages an index's blob as save_asking does.
template <class Index>
void save_blob(output::Output& out, const Index& index, const StopProbe& stop) {
  save_asking(out, stop, [&](BufWriter&, AskingWriter& w) { index.write_to(w); });
}

// Writes an index's blob to `path`: save_blob then commit.
template <class Index>
void save_blob(const std::string& path, const Index& index, const StopProbe& stop) {
  output::Output out(path);
  save_blob(out, index, stop);
  out.commit(stop);
}

}  // namespace blob
}  // namespace quorvale
