/*
 * Wraps a descriptor's reads, writes, seeks, flushes and closing in calls that retry interrupted
 * system calls and turn each failure into an IndexError. Whole-buffer transfers loop, with each
 * call capped at kMaxIo bytes, until every byte has moved. A zero-byte result becomes
 * UnexpectedEof or WriteZero. In direct mode, a read or write at the current position refused with
 * EINVAL leaves the mode through drop_direct and is tried again through the page cache. BufWriter
 * gathers small writes in its buffer and hands them, or any write at least a buffer long, to
 * File::write_all.
 */
#include "output/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "output/detail.hpp"

namespace quorvale {

namespace output::detail {

[[noreturn]] void throw_os() { throw IndexError::last_os(); }

int sync_fd(int fd) noexcept { return retried([&] { return ::fsync(fd); }); }

}  // namespace output::detail

// ---- File ----

using output::detail::retried;
using output::detail::sync_fd;
using output::detail::throw_os;

namespace {

IndexError unexpected_eof() { return IndexError::io(IoKind::UnexpectedEof, "failed to fill whole buffer"); }
IndexError write_zero() { return IndexError::io(IoKind::WriteZero, "failed to write whole buffer"); }

// Largest single read or write the system takes.
constexpr std::size_t kMaxIo = 0x7ffff000;

}  // namespace

// direct_ changes only after F_SETFL succeeds, so a refused change leaves the recorded mode as it
// was.
bool File::set_direct(bool on) noexcept {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) != 0) return false;
  direct_ = on;
  return true;
}

bool File::drop_direct() noexcept {
  const int refused = errno;  // the error to report when the mode cannot be left
  // A file not in direct mode returns false at once, so its caller throws the original error.
  const bool dropped = direct_ && set_direct(false);
  errno = refused;
  return dropped;
}

void File::write_all(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    // A partial write advances the span by n and loops. For example, 3 GiB goes out in at least
    // two calls.
    const ssize_t n = retried([&] { return ::write(fd_, bytes.data(), std::min(bytes.size(), kMaxIo)); });
    if (n < 0) {
      // A refused direct transfer wrote nothing, so the same bytes are retried through the cache.
      if (errno == EINVAL && drop_direct()) continue;
      throw_os();
    }
    // A nonempty buffer that takes no bytes would loop forever, so it is raised as WriteZero.
    if (n == 0) throw write_zero();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

std::size_t File::read_some(std::span<unsigned char> out) {
  for (;;) {
    const ssize_t n = retried([&] { return ::read(fd_, out.data(), std::min(out.size(), kMaxIo)); });
    if (n >= 0) return static_cast<std::size_t>(n);
    if (!(errno == EINVAL && drop_direct())) throw_os();
  }
}

void File::read_exact(std::span<unsigned char> out) {
  while (!out.empty()) {
    std::size_t n = read_some(out);
    // Bytes read before the end stay in out, but the call still throws.
    if (n == 0) throw unexpected_eof();
    out = out.subspan(n);
  }
}

void File::write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    // Checked before every call because offset grows, and a value past off_t's maximum would turn
    // negative in the cast.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw IndexError::os(EINVAL);
    const ssize_t n = retried(
        [&] { return ::pwrite(fd_, bytes.data(), std::min(bytes.size(), kMaxIo), static_cast<off_t>(offset)); });
    if (n < 0) throw_os();
    if (n == 0) throw write_zero();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void File::read_exact_at(std::span<unsigned char> out, std::uint64_t offset) {
  while (!out.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw IndexError::os(EINVAL);
    const ssize_t n =
        retried([&] { return ::pread(fd_, out.data(), std::min(out.size(), kMaxIo), static_cast<off_t>(offset)); });
    if (n < 0) throw_os();
    if (n == 0) throw unexpected_eof();
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::size_t File::read_some_at(std::span<unsigned char> out, std::uint64_t offset) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw IndexError::os(EINVAL);
  const ssize_t n =
      retried([&] { return ::pread(fd_, out.data(), std::min(out.size(), kMaxIo), static_cast<off_t>(offset)); });
  if (n < 0) throw_os();
  return static_cast<std::size_t>(n);
}

std::uint64_t File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw IndexError::os(EINVAL);
  off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) throw_os();
  return static_cast<std::uint64_t>(at);
}

std::uint64_t File::position() const {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) throw_os();
  return static_cast<std::uint64_t>(at);
}

std::uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_os();
  return static_cast<std::uint64_t>(st.st_size);
}

void File::set_len(std::uint64_t len) {
  if (len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw IndexError::os(EINVAL);
  if (retried([&] { return ::ftruncate(fd_, static_cast<off_t>(len)); }) != 0) throw_os();
}

void File::sync_all() {
  if (sync_fd(fd_) != 0) throw_os();
}

void File::write_behind() {
  // The wait takes the descriptor's write-back error from the final flush,
  // which would then report success: it is raised here instead. A refusal
  // of the call itself (a system or a file without it, a filter that bars
  // it) waits for nothing and takes nothing; the final flush writes all.
  for (const unsigned flags : {SYNC_FILE_RANGE_WAIT_BEFORE, SYNC_FILE_RANGE_WRITE}) {
    // Offset 0 with length 0 covers the whole file. The first pass waits for pages sent earlier,
    // and the second starts write-back of the rest.
    if (retried([&] { return ::sync_file_range(fd_, 0, 0, flags); }) == 0) continue;
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == ESPIPE || errno == EOPNOTSUPP) return;
    throw_os();
  }
}

void File::close() {
  // fd_ is cleared before closing, so a throwing close still leaves the File closed and its
  // destructor does not close it again.
  int fd = std::exchange(fd_, -1);
  direct_ = false;
  // The descriptor is released even when close reports an error; never retry.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_os();
}

void File::close_quietly() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  direct_ = false;
}

// ---- BufWriter ----

BufWriter::BufWriter(File& file) : file_(file), buf_(new unsigned char[CAPACITY]) {}

BufWriter::~BufWriter() {
  try {
    // A destructor must not throw, so a failing final flush is swallowed.
    flush();
  } catch (...) {
  }
}

void BufWriter::write_all(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return;  // an empty vector's data() may be null
  // Fits in the space left: with len_ 8000, 150 bytes are copied and len_ becomes 8150.
  if (bytes.size() <= CAPACITY - len_) {
    std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return;
  }
  flush();
  // After the flush, a write of CAPACITY or more goes straight to the file. A smaller one starts a
  // fresh buffer: with len_ 8000 and 300 bytes, 8000 are written and 300 are buffered.
  if (bytes.size() >= CAPACITY) {
    file_.write_all(bytes);
  } else {
    std::memcpy(buf_.get(), bytes.data(), bytes.size());
    len_ = bytes.size();
  }
}

void BufWriter::flush() {
  if (len_ == 0) return;
  // Drop the buffered bytes whatever the outcome, so that a failed write is
  // not repeated by a later flush.
  std::size_t n = std::exchange(len_, 0);
  file_.write_all({buf_.get(), n});
}

std::uint64_t BufWriter::seek(std::uint64_t offset) {
  // Buffered bytes must land at the old position before the file moves.
  flush();
  return file_.seek(offset);
}

}  // namespace quorvale
