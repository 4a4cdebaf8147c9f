// Files by descriptor: the file type every read and write of the library
// goes through, and its 8 KiB buffered writer. Part of the output unit
// (output.hpp): a file is made, replaced or removed only there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace quorvale {

// Byte sinks. Every writer in this project offers
//   void write_all(std::span<const unsigned char> bytes);
// which writes all the bytes or throws IndexError, so serialisers can be
// templates over any of them.

// An open file descriptor, closed with its owner. Every operation throws
// IndexError (Io) on failure and retries when the system interrupts it.
class File {
 public:
  // Direct transfers move whole blocks of this size from buffers aligned to it.
  static constexpr std::size_t DIRECT_ALIGN = 4096;

  File() noexcept = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), direct_(std::exchange(other.direct_, false)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close_quietly();
      fd_ = std::exchange(other.fd_, -1);
      direct_ = std::exchange(other.direct_, false);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close_quietly(); }

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Transfers around the page cache, for a file written or read once (such
  // as a run file), in whole aligned blocks: that spares a copy of every
  // byte and leaves the cache to others. False where the system refuses the
  // mode. A transfer the file system refuses in it (one that misses its
  // alignment) goes through the cache, and so does every later one.
  bool set_direct(bool on) noexcept;
  bool direct() const noexcept { return direct_; }

  // At the current position.
  void write_all(std::span<const unsigned char> bytes);
  void write_all(std::string_view bytes) { write_all(as_bytes(bytes)); }
  std::size_t read_some(std::span<unsigned char> out);  // 0 at the end of the file
  void read_exact(std::span<unsigned char> out);        // UnexpectedEof when the file ends first
  // At a given offset; the current position does not move.
  void write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset);
  void read_exact_at(std::span<unsigned char> out, std::uint64_t offset);
  // One read at a given offset of at most out.size() bytes (and at most
  // 2^31 - 1); 0 at the end of the file.
  std::size_t read_some_at(std::span<unsigned char> out, std::uint64_t offset) const;

  std::uint64_t seek(std::uint64_t offset);  // from the start; returns the new position
  std::uint64_t position() const;
  std::uint64_t size() const;
  void set_len(std::uint64_t len);
  void sync_all();  // data and metadata to stable storage
  // Waits for the pages sent to storage by the last call, then sends what
  // has been written since: a long sequential write goes at the storage's
  // pace, and its final flush waits for one stretch instead of all of it.
  // A stretch the storage failed is raised here, as the final flush would.
  void write_behind();
  void close();     // reports a failing close

 private:
  static std::span<const unsigned char> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }
  void close_quietly() noexcept;
  // After a refused transfer: leaves direct mode; false when it was not in it.
  bool drop_direct() noexcept;
  int fd_ = -1;
  bool direct_ = false;
};

// 8 KiB write buffer over a File. Destroying it with bytes still buffered
// writes them once more and ignores the outcome; call flush() to see errors.
class BufWriter {
 public:
  static constexpr std::size_t CAPACITY = 8192;
  explicit BufWriter(File& file);
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;
  ~BufWriter();

  void write_all(std::span<const unsigned char> bytes);
  void write_all(std::string_view bytes) {
    write_all(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  void flush();
  std::uint64_t seek(std::uint64_t offset);  // flushes first
  File& file() noexcept { return file_; }

 private:
  File& file_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t len_ = 0;
};

}  // namespace quorvale
