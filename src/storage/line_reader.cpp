#include "line_reader.hpp"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "error.hpp"

namespace quorvale {

LineReader::LineReader(int fd, std::size_t capacity)
    : fd_(fd), capacity_(std::max<std::size_t>(capacity, 1)), buf_(new char[capacity_]) {}

std::size_t LineReader::read_input(char* to, std::size_t n) {
  // The end met ahead is handed out once; a later read asks the input
  // again, as one that met the end itself would (a terminal goes on).
  if (std::exchange(ended_, false)) return 0;
  ssize_t got;
  for (;;) {
    got = ::read(fd_, to, n);
    if (got >= 0 || errno != EINTR) break;
    if (stop_ && stop_()) throw IndexError::io_kind(IoKind::Interrupted);
  }
  if (got < 0 && errno != EBADF) throw IndexError::last_os();
  return got < 0 ? 0 : static_cast<std::size_t>(got);
}

std::size_t LineReader::fill() {
  while (!ahead_.empty()) {
    const std::size_t end = ahead_.size() == 1 ? ahead_end_ : AHEAD;
    const std::size_t n = std::min(capacity_ - len_, end - ahead_pos_);
    if (n > 0) std::memcpy(buf_.get() + len_, ahead_.front().data() + ahead_pos_, n);
    ahead_pos_ += n;
    ahead_bytes_ -= n;
    if (ahead_pos_ == end) {
      ahead_.pop_front();
      ahead_pos_ = 0;
    }
    if (n > 0) return n;
  }
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  return read_input(buf_.get() + len_, capacity_ - len_);
}

namespace {

bool is_stop(const IndexError& e) noexcept {
  return e.kind() == IndexError::Kind::Io && e.io_kind_value() == IoKind::Interrupted;
}

}  // namespace

bool LineReader::read_ahead(std::uint64_t limit) {
  while (!ended_ && !failed_ && (len_ - pos_) + ahead_bytes_ < limit) {
    // A pipe that never pauses gives no interrupted read to stop at.
    if (stop_ && stop_()) throw IndexError::io_kind(IoKind::Interrupted);
    if (ahead_.empty() || ahead_end_ == AHEAD) {
      ahead_.emplace_back().grow(AHEAD);
      ahead_end_ = 0;
    }
    std::size_t got = 0;
    try {
      got = read_input(ahead_.back().data() + ahead_end_, AHEAD - ahead_end_);
    } catch (const IndexError& e) {
      if (is_stop(e)) throw;
      failed_ = std::current_exception();
      break;
    }
    if (got == 0) ended_ = true;
    ahead_end_ += got;
    ahead_bytes_ += got;
  }
  return ended_ || failed_;
}

void LineReader::copy_rest(const std::function<void(std::string_view)>& write, std::uint64_t line_limit) {
  std::uint64_t line = 0;  // bytes of the line the copy is in
  // Copies a block; true once the line it ends in is past the limit.
  auto put = [&](const char* p, std::size_t n) {
    if (n == 0) return false;
    write(std::string_view(p, n));
    const char* first = static_cast<const char*>(std::memchr(p, '\n', n));
    if (!first) return (line += n) > line_limit;
    if (line + static_cast<std::size_t>(first - p) > line_limit) return true;
    const char* last = static_cast<const char*>(::memrchr(p, '\n', n));
    line = static_cast<std::size_t>(p + n - (last + 1));
    return line > line_limit;
  };
  auto done = [&] {
    pos_ = whole_ = len_ = 0;
    ahead_.clear();
    ahead_bytes_ = 0;
    failed_ = nullptr;
    ended_ = true;
  };
  if (put(buf_.get() + pos_, len_ - pos_)) return done();
  pos_ = whole_ = len_ = 0;
  while (!ahead_.empty()) {
    if (stop_ && stop_()) throw IndexError::io_kind(IoKind::Interrupted);
    const std::size_t end = ahead_.size() == 1 ? ahead_end_ : AHEAD;
    const bool past = put(ahead_.front().data() + ahead_pos_, end - ahead_pos_);
    ahead_bytes_ -= end - ahead_pos_;
    ahead_.pop_front();
    ahead_pos_ = 0;
    if (past) return done();
  }
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  for (;;) {
    if (stop_ && stop_()) throw IndexError::io_kind(IoKind::Interrupted);
    const std::size_t got = read_input(buf_.get(), capacity_);
    if (got == 0 || put(buf_.get(), got)) return done();
  }
}

void LineReader::scan(std::size_t from) {
  const char* base = buf_.get();
  const void* last = ::memrchr(base + from, '\n', len_ - from);
  whole_ = last ? static_cast<std::size_t>(static_cast<const char*>(last) - base) + 1 : pos_;
  checked_ = utf8::valid(reinterpret_cast<const unsigned char*>(base + pos_), whole_ - pos_);
}

bool LineReader::next_line_slow(std::string_view& line, bool& checked, std::size_t limit) {
  // buf_[pos_, len_) holds no line feed: the start of a line, or nothing.
  long_.clear();
  char* const buf = buf_.get();
  for (;;) {
    std::size_t tail = len_ - pos_;
    if (!long_.empty() || tail == capacity_) {
      // Longer than the buffer: gathered apart, the buffer reused. Under a
      // limit, room for all it may gather is taken at once, so that growing
      // never holds two copies.
      if (long_.empty() && limit <= SIZE_MAX - 2 * capacity_) long_.reserve(limit + capacity_ + 1);
      long_.append(buf + pos_, tail);
      pos_ = whole_ = len_ = 0;
      if (long_.size() > limit) break;
    } else {
      if (tail > limit) {
        line = std::string_view(buf + pos_, tail);
        pos_ = whole_ = len_;
        checked = false;
        return true;
      }
      if (pos_ != 0) {
        std::memmove(buf, buf + pos_, tail);
        pos_ = whole_ = 0;
        len_ = tail;
      }
    }
    const std::size_t from = len_;
    const std::size_t got = fill();
    if (got == 0) {
      if (!long_.empty()) break;
      if (tail == 0) return false;
      // A last line without a line feed.
      line = std::string_view(buf + pos_, tail);
      pos_ = whole_ = len_;
      checked = false;
      return true;
    }
    len_ += got;
    if (long_.empty()) {
      scan(from);
      if (whole_ != pos_) return next_line(line, checked, limit);
      continue;
    }
    const char* feed = static_cast<const char*>(std::memchr(buf, '\n', len_));
    if (!feed) continue;
    const std::size_t n = static_cast<std::size_t>(feed - buf);
    long_.append(buf, n);
    pos_ = n + 1;
    scan(pos_);
    break;
  }
  line = long_;
  checked = false;
  return true;
}

}  // namespace quorvale
