// The in-memory run of the external sort: keys pushed under a byte budget,
// sorted and stripped of repeats by the shared string sort.
#include <algorithm>
#include <cstring>

#include "extsort/extsort.hpp"
#include "threads.hpp"
#include "utf8.hpp"

namespace quorvale::extsort {

// A key's start must stay below the sort's repeat mark.
Run::Run(std::size_t budget, std::size_t threads)
    : budget_(std::min<std::size_t>(budget, UINT32_MAX - 1)), threads_(threads != 0 ? threads : online_processors()) {}

namespace {

// The least storage a run starts with.
constexpr std::size_t FIRST_BYTES = std::size_t{1} << 16;

// Grows a run's table to hold `need` elements, at least doubling it and
// never past `limit`.
template <class T>
void grow(GrowingPages<T>& table, std::size_t need, std::size_t limit) {
  table.grow(std::min(limit, std::max({need, 2 * table.size(), FIRST_BYTES / sizeof(T)})));
}

}  // namespace

void Run::push(std::string_view key) {
  // Beyond the room test nothing fits: refuse rather than write past the end.
  if (!has_room(key.size())) panic("a run has room for its key");
  if (key.size() > bytes_.size() - used_) grow(bytes_, used_ + key.size(), budget_);
  if (count_ == spans_.size()) grow(spans_, count_ + 1, budget_ / 8);
  if (!key.empty()) std::memcpy(bytes_.data() + used_, key.data(), key.size());
  spans_[count_++] = KeySpan{static_cast<std::uint32_t>(used_), static_cast<std::uint32_t>(key.size())};
  used_ += key.size();
  sorted_ = false;
  unchecked_ = true;
}

void Run::clear() noexcept {
  used_ = 0;
  count_ = 0;
  sorted_ = false;
  unchecked_ = false;
}

BuildContext Run::sort_context(const StopProbe& stop) const {
  // Made once a sort; the sort runs where it is asked for.
  return BuildContext(stop, on_this_thread, threads_);
}

void Run::check_utf8(const StopProbe& stop) const {
  if (!unchecked_) return;
  // Keys were pushed back to back: the run's bytes are valid UTF-8 and
  // every key starts on a character boundary exactly when every key is
  // valid UTF-8 on its own. One pass over the buffer instead of one per key,
  // in stretches that end where a key starts (a boundary, when the run is
  // valid), asking between them: a run holds up to 256 MiB.
  constexpr std::size_t STRETCH = std::size_t{16} << 20;
  Pacer meter(stop);
  std::size_t from = 0;  // the bytes before it are checked
  bool valid = true;
  for (std::size_t i = 0; valid && i < count_; ++i) {
    const std::size_t at = spans_[i].start;
    valid = at == used_ || (static_cast<unsigned char>(bytes_[at]) & 0xC0) != 0x80;
    if (valid && at - from >= STRETCH) {
      meter.step(at - from);
      valid = utf8::valid(std::string_view(bytes_.data() + from, at - from));
      from = at;
    }
  }
  if (valid) valid = utf8::valid(std::string_view(bytes_.data() + from, used_ - from));
  if (!valid) panic("appended from a str");
}

KeyView Run::sorted(const StopProbe& stop) {
  if (!sorted_) {
    check_utf8(stop);
    try {
      count_ = sort_distinct(bytes_.data(), used_, {spans_.data(), count_}, scratch_, sort_context(stop));
    } catch (...) {
      clear();  // the sort used the spans as working memory
      throw;
    }
    sorted_ = true;
  }
  return KeyView(bytes_.data(), spans_.data(), count_, true);
}

std::size_t Run::each_sorted(const std::function<void(std::string_view)>& visit, const StopProbe& stop) {
  // The sort uses the spans as working memory: the run is emptied however
  // this ends.
  struct Emptied {
    Run& run;
    ~Emptied() { run.clear(); }
  } emptied{*this};
  if (sorted_) {
    for (const std::string_view key : KeyView(bytes_.data(), spans_.data(), count_, true)) visit(key);
    return count_;
  }
  check_utf8(stop);
  return sort_distinct_each(bytes_.data(), used_, {spans_.data(), count_}, scratch_, visit, sort_context(stop));
}

void Run::each(const Callback& callback, const StopProbe& stop) {
  // Sorted keys lie scattered over the run's bytes.
  visit_fetching_ahead(sorted(stop), callback);
}

}  // namespace quorvale::extsort
