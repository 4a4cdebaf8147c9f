#include "blob.hpp"
#include "huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quorvale {

void BlockHasher::update(std::span<const unsigned char> bytes) noexcept {
  if (bytes.empty()) return;  // an empty span may carry a null pointer
  total_ += bytes.size();
  std::size_t i = 0;
  if (pending_len_ > 0) {
    std::size_t take = std::min<std::size_t>(8 - pending_len_, bytes.size());
    std::memcpy(pending_ + pending_len_, bytes.data(), take);
    pending_len_ += take;
    i = take;
    if (pending_len_ < 8) return;
    state_ = step(state_, load_le64(pending_));
    pending_len_ = 0;
  }
  for (; i + 8 <= bytes.size(); i += 8) state_ = step(state_, load_le64(bytes.data() + i));
  pending_len_ = bytes.size() - i;
  if (pending_len_) std::memcpy(pending_, bytes.data() + i, pending_len_);
}

std::uint64_t BlockHasher::finish() const noexcept {
  std::uint64_t state = state_;
  if (pending_len_ > 0) {
    unsigned char word[8] = {};
    std::memcpy(word, pending_, pending_len_);
    state = step(state, load_le64(word));
  }
  return fin(state ^ total_);
}

namespace blob {

std::uint64_t hash_block(std::span<const unsigned char> bytes) noexcept {
  BlockHasher h;
  h.update(bytes);
  return h.finish();
}

std::uint64_t header_hash(std::span<const unsigned char> bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return fin(h);
}

void prefault([[maybe_unused]] std::span<const unsigned char> bytes) noexcept {
#ifdef MADV_POPULATE_READ
  // A few pages fault in as cheaply as one request.
  if (bytes.size() < quorvale::detail::RESIDENT_MIN) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size() + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ);
#endif
}

}  // namespace blob

namespace {

// The bytes a copy or a read takes between two pauses of a caller that asks for them.
constexpr std::size_t PAUSED_CHUNK = std::size_t{8} << 20;

}  // namespace

namespace blob {

// ---- SharedBytes ----

namespace {

struct OwnedBytes final : SharedBytes::Owner {
  explicit OwnedBytes(Pages<unsigned char>&& p) noexcept : pages(std::move(p)) {}
  Pages<unsigned char> pages;
};

struct GrownBytes final : SharedBytes::Owner {
  explicit GrownBytes(GrowingPages<unsigned char>&& p) noexcept : pages(std::move(p)) {}
  GrowingPages<unsigned char> pages;
};

struct MappedBytes final : SharedBytes::Owner {
  MappedBytes(void* a, std::size_t l) noexcept : addr(a), len(l) {}
  ~MappedBytes() override {
    if (addr) ::munmap(addr, len);
  }
  void* addr;
  std::size_t len;
};

}  // namespace

SharedBytes SharedBytes::from_pages(Pages<unsigned char>&& pages) {
  auto owner = std::make_shared<OwnedBytes>(std::move(pages));
  const unsigned char* data = owner->pages.data();
  std::size_t len = owner->pages.size();
  return SharedBytes(std::move(owner), data, len, false);
}

SharedBytes SharedBytes::from_growing(GrowingPages<unsigned char>&& pages, std::size_t len) {
  if (len > pages.size()) panic("a grown table holds its bytes");
  if (len == 0) return SharedBytes();
  auto owner = std::make_shared<GrownBytes>(std::move(pages));
  const unsigned char* data = owner->pages.data();
  return SharedBytes(std::move(owner), data, len, false);
}

SharedBytes SharedBytes::from_owned(std::span<const unsigned char> bytes, const Pause& pause) {
  Pages<unsigned char> pages = Pages<unsigned char>::allocate(bytes.size());
  const std::size_t chunk = pause ? PAUSED_CHUNK : bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    if (at > 0) take_pause(pause);
    std::memcpy(pages.data() + at, bytes.data() + at, std::min(chunk, bytes.size() - at));
  }
  return from_pages(std::move(pages));
}

SharedBytes SharedBytes::from_owned(std::vector<unsigned char>&& bytes) {
  std::vector<unsigned char> taken = std::move(bytes);
  // A build's own section, copied at memory speed between its steps.
  return from_owned(std::span<const unsigned char>(taken), no_pause);
}

SharedBytes SharedBytes::read_file(const std::string& path, const Pause& pause) {
  output::Input in(path);
  return read_file(in, pause);
}

SharedBytes SharedBytes::read_file(output::Input& in, const Pause& pause) {
  constexpr std::size_t kMax = static_cast<std::size_t>(PTRDIFF_MAX);
  File& file = in.file();
  const std::uint64_t reported = in.size();
  if (reported > kMax) throw IndexError::io_kind(IoKind::OutOfMemory);
  // Read to its end as soon as it is made. A fresh block's pages are
  // supplied at once, or, where the read pauses, a chunk at a time just
  // ahead of its read (supplying 300 MB takes a tenth of a second no pause
  // could cut); a kept block's are in place already, and a small table's
  // faults cost less than a request.
  bool unsupplied = false;
  Pages<unsigned char> buf = Pages<unsigned char>::allocate_resident(static_cast<std::size_t>(reported), unsupplied);
  std::size_t supplied = unsupplied ? 0 : buf.size();
  std::size_t len = 0;
  for (;;) {
    if (len < buf.size()) {
      const std::size_t want = pause ? std::min(buf.size() - len, PAUSED_CHUNK) : buf.size() - len;
      if (supplied < len + want) {
        quorvale::detail::supply_pages(buf.data() + supplied, len + want - supplied);
        supplied = len + want;
      }
      std::size_t got = file.read_some(std::span<unsigned char>(buf.data() + len, want));
      if (got == 0) break;
      len += got;
      take_pause(pause);
      continue;
    }
    // The buffer is full. A small read tells the end of a file from a stream
    // whose size the system does not know (0 for a pipe) or a file that grew.
    unsigned char probe[64];
    std::size_t got = file.read_some(probe);
    if (got == 0) break;
    if (buf.size() > kMax / 2) throw IndexError::io_kind(IoKind::OutOfMemory);
    Pages<unsigned char> bigger = Pages<unsigned char>::allocate(std::max<std::size_t>(buf.size() * 2, 64 * 1024));
    if (len > 0) std::memcpy(bigger.data(), buf.data(), len);
    std::memcpy(bigger.data() + len, probe, got);
    len += got;
    buf = std::move(bigger);
  }
  file.close();
  SharedBytes all = from_pages(std::move(buf));
  // A stream leaves part of its last buffer unused; a file that shrank ends early.
  return len == all.size() ? all : all.slice(0, len);
}

SharedBytes SharedBytes::map_file(const std::string& path) {
  output::Input in(path);
  return map_file(in);
}

SharedBytes SharedBytes::map_file(output::Input& in) {
  File& file = in.file();
  const std::uint64_t size = in.size();
  if (size > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    throw IndexError::io(IoKind::InvalidData, "memory map length overflows isize");
  }
  std::size_t len = static_cast<std::size_t>(size);
  if (len == 0) {
    // A map of length 0 is refused by the system; an empty view needs none.
    return SharedBytes(std::make_shared<MappedBytes>(nullptr, 0), empty_bytes(), 0, true);
  }
  auto owner = std::make_shared<MappedBytes>(nullptr, len);  // before the map: no leak if this throws
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (addr == MAP_FAILED) throw IndexError::last_os();
  owner->addr = addr;
  file.close();  // the map stays valid without the descriptor
  const unsigned char* data = static_cast<const unsigned char*>(addr);
  return SharedBytes(std::move(owner), data, len, true);
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t len) const {
  if (offset > len_ || len > len_ - offset) panic("a sub-view lies inside its view");
  return SharedBytes(owner_, data_ + offset, len, mapped_);
}

}  // namespace blob
}  // namespace quorvale
