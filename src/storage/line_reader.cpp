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

bool LineWatch::carry_fits() const noexcept {
  const utf8::Lead l = utf8::lead_of(carry_[0]);
  if (have_ >= 2 && (carry_[1] < l.lo || carry_[1] > l.hi)) return false;
  for (unsigned k = 2; k < have_; ++k)
    if (!utf8::is_continuation(carry_[k])) return false;
  return true;
}

bool LineWatch::feed(const char* p, std::size_t n) noexcept {
  if (bad_ || n == 0) return !bad_;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  std::size_t i = 0;
  if (have_ > 0) {
    const unsigned need = utf8::lead_of(carry_[0]).len;
    while (have_ < need && i < n) carry_[have_++] = u[i++];
    if (!carry_fits()) return !(bad_ = true);
    if (have_ == need) have_ = 0;
  }
  if (have_ == 0 && i < n) {
    // A character cut short by the end of these bytes waits for the next.
    std::size_t end = n;
    std::size_t k = n;
    while (k > i && n - k < 3 && utf8::is_continuation(u[k - 1])) --k;
    if (k > i) {
      const std::size_t lead = k - 1;
      const unsigned len = utf8::lead_of(u[lead]).len;
      if (len > 1 && len > n - lead) {
        end = lead;
        while (lead + have_ < n) carry_[have_] = u[lead + have_], ++have_;
        if (!carry_fits()) return !(bad_ = true);
      }
    }
    if (!utf8::valid(u + i, end - i)) return !(bad_ = true);
  }
  const char* first = static_cast<const char*>(std::memchr(p, '\n', n));
  if (!first) {
    line_ += n;
    return !(bad_ = line_ > limit_);
  }
  if (line_ + static_cast<std::uint64_t>(first - p) > limit_) return !(bad_ = true);
  const char* last = static_cast<const char*>(::memrchr(p, '\n', n));
  // Lines wholly inside these bytes, looked at only when one may be too long.
  if (static_cast<std::uint64_t>(last - first) > limit_) {
    for (const char* q = first + 1; q <= last;) {
      const char* feed = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(last + 1 - q)));
      if (static_cast<std::uint64_t>(feed - q) > limit_) return !(bad_ = true);
      q = feed + 1;
    }
  }
  line_ = static_cast<std::uint64_t>(p + n - (last + 1));
  return !(bad_ = line_ > limit_);
}

std::size_t LineReader::read_input(char* to, std::size_t n) {
  // The end met ahead is handed out once; a later read asks the input
  // again, as one that met the end itself would (a terminal goes on).
  if (std::exchange(ended_, false)) return 0;
  // Input that never blocks (a device, an endless line) gives no
  // interrupted read to stop at: the stop is asked by the bytes read.
  if (stop_ && stop_()) throw IndexError::io_kind(IoKind::Interrupted);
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

bool LineReader::read_ahead(std::uint64_t limit, std::uint64_t line_limit) {
  LineWatch watch(line_limit);
  watch.feed(buf_.get() + pos_, len_ - pos_);
  for (std::size_t b = 0; b < ahead_.size(); ++b) {
    const std::size_t from = b == 0 ? ahead_pos_ : 0, to = b + 1 == ahead_.size() ? ahead_end_ : AHEAD;
    watch.feed(ahead_[b].data() + from, to - from);
  }
  refused_ = refused_ || watch.bad();
  while (!ended_ && !failed_ && !refused_ && (len_ - pos_) + ahead_bytes_ < limit) {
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
    // A line the readers refuse ends the build there: nothing past it is needed.
    refused_ = !watch.feed(ahead_.back().data() + ahead_end_, got);
    ahead_end_ += got;
    ahead_bytes_ += got;
  }
  return ended_ || failed_ || refused_;
}

void LineReader::copy_rest(const std::function<void(std::string_view)>& write, std::uint64_t line_limit) {
  LineWatch watch(line_limit);
  // Copies a block; true once the bytes hold a line the readers refuse.
  auto put = [&](const char* p, std::size_t n) {
    if (n == 0) return false;
    write(std::string_view(p, n));
    return !watch.feed(p, n);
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
  long_len_ = 0;
  char* const buf = buf_.get();
  // Longer than the buffer: gathered apart, the buffer reused; the pages
  // grow in place, so a line near its limit is never held twice.
  auto gather = [&](const char* p, std::size_t n) {
    if (n > long_.size() - long_len_) long_.grow(std::max(long_len_ + n, 2 * long_.size()));
    if (n > 0) std::memcpy(long_.data() + long_len_, p, n);
    long_len_ += n;
  };
  for (;;) {
    std::size_t tail = len_ - pos_;
    if (long_len_ != 0 || tail == capacity_) {
      gather(buf + pos_, tail);
      pos_ = whole_ = len_ = 0;
      if (long_len_ > limit) break;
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
      if (long_len_ != 0) break;
      if (tail == 0) return false;
      // A last line without a line feed.
      line = std::string_view(buf + pos_, tail);
      pos_ = whole_ = len_;
      checked = false;
      return true;
    }
    len_ += got;
    if (long_len_ == 0) {
      scan(from);
      if (whole_ != pos_) return next_line(line, checked, limit);
      continue;
    }
    const char* feed = static_cast<const char*>(std::memchr(buf, '\n', len_));
    if (!feed) continue;
    const std::size_t n = static_cast<std::size_t>(feed - buf);
    gather(buf, n);
    pos_ = n + 1;
    scan(pos_);
    break;
  }
  line = std::string_view(long_.data(), long_len_);
  checked = false;
  return true;
}

}  // namespace quorvale
