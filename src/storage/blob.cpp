#include "blob.hpp"
#include "huge_pages.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "scratch_files.hpp"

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

// ---- File ----

namespace {

[[noreturn]] void throw_os() { throw IndexError::last_os(); }

IndexError unexpected_eof() { return IndexError::io(IoKind::UnexpectedEof, "failed to fill whole buffer"); }
IndexError write_zero() { return IndexError::io(IoKind::WriteZero, "failed to write whole buffer"); }

int sync_fd(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Largest single read or write the system takes.
constexpr std::size_t kMaxIo = 0x7ffff000;
// The bytes a copy or a read takes between two pauses of a caller that asks for them.
constexpr std::size_t PAUSED_CHUNK = std::size_t{8} << 20;

}  // namespace

File File::open_read(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os();
  return File(fd);
}

File File::create_new(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os();
  return File(fd);
}

bool File::set_direct(bool on) noexcept {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) != 0) return false;
  direct_ = on;
  return true;
}

bool File::drop_direct() noexcept {
  const int refused = errno;  // the error to report when the mode cannot be left
  const bool dropped = direct_ && set_direct(false);
  errno = refused;
  return dropped;
}

void File::write_all(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), std::min(bytes.size(), kMaxIo));
    if (n < 0) {
      if (errno == EINTR || (errno == EINVAL && drop_direct())) continue;
      throw_os();
    }
    if (n == 0) throw write_zero();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

std::size_t File::read_some(std::span<unsigned char> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), std::min(out.size(), kMaxIo));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && !(errno == EINVAL && drop_direct())) throw_os();
  }
}

void File::read_exact(std::span<unsigned char> out) {
  while (!out.empty()) {
    std::size_t n = read_some(out);
    if (n == 0) throw unexpected_eof();
    out = out.subspan(n);
  }
}

void File::write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw IndexError::os(EINVAL);
    ssize_t n = ::pwrite(fd_, bytes.data(), std::min(bytes.size(), kMaxIo), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os();
    }
    if (n == 0) throw write_zero();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void File::read_exact_at(std::span<unsigned char> out, std::uint64_t offset) {
  while (!out.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw IndexError::os(EINVAL);
    ssize_t n = ::pread(fd_, out.data(), std::min(out.size(), kMaxIo), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os();
    }
    if (n == 0) throw unexpected_eof();
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::size_t File::read_some_at(std::span<unsigned char> out, std::uint64_t offset) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw IndexError::os(EINVAL);
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), std::min(out.size(), kMaxIo), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_os();
  }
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
  int rc;
  do rc = ::ftruncate(fd_, static_cast<off_t>(len));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) throw_os();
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
    int rc;
    do rc = ::sync_file_range(fd_, 0, 0, flags);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) continue;
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == ESPIPE || errno == EOPNOTSUPP) return;
    throw_os();
  }
}

void File::close() {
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
    flush();
  } catch (...) {
  }
}

void BufWriter::write_all(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return;  // an empty vector's data() may be null
  if (bytes.size() <= CAPACITY - len_) {
    std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return;
  }
  flush();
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
  flush();
  return file_.seek(offset);
}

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
  constexpr std::size_t kMax = static_cast<std::size_t>(PTRDIFF_MAX);
  File file = File::open_read(path);
  const std::uint64_t reported = file.size();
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
  File file = File::open_read(path);
  std::uint64_t size = file.size();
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
  if (addr == MAP_FAILED) throw_os();
  owner->addr = addr;
  file.close();  // the map stays valid without the descriptor
  const unsigned char* data = static_cast<const unsigned char*>(addr);
  return SharedBytes(std::move(owner), data, len, true);
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t len) const {
  if (offset > len_ || len > len_ - offset) panic("a sub-view lies inside its view");
  return SharedBytes(owner_, data_ + offset, len, mapped_);
}

// ---- Atomic writer ----

TargetParts split_target(const std::string& path) {
  // Components are read as a path library that ignores trailing separators
  // and "." components after the first would read them: "a/b/" and "a/b/."
  // both name "b" in "a".
  std::string s = path;
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
      s.pop_back();
      continue;
    }
    break;
  }
  TargetParts parts{".", "index"};
  if (s.empty() || s.find_first_not_of('/') == std::string::npos) return parts;  // empty or the root
  std::size_t slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  std::string prefix = slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
  if (last != "." && last != "..") parts.name = last;
  if (!prefix.empty()) {
    std::size_t keep = prefix.find_last_not_of('/');
    parts.dir = keep == std::string::npos ? std::string("/") : prefix.substr(0, keep + 1);
  }
  return parts;
}

namespace {

constexpr int MAX_LINKS = 40;  // the system's own limit on a chain of links

// What stands at a target that no rename may replace, or nothing for a
// regular file, a directory or no file at all.
const char* special_file(const struct stat& st) noexcept {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return nullptr;
}

// Whether a rename of a regular file over `target` cannot succeed whatever
// the permissions: over a directory, or a path ending in no file name.
// Trying it is then harmless, and gives the error the write would meet.
bool replace_bound_to_fail(const std::string& target) {
  if (target.empty() || target.back() == '/') return true;
  const std::size_t slash = target.rfind('/');
  const std::string_view last = std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last == "." || last == "..") return true;
  struct stat st;
  return ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool may_override_sticky() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// Whether the sticky bit of the target's directory keeps us from replacing
// it: someone else's file in someone else's sticky directory (such as /tmp),
// without the capability that overrides it. The rename would fail with EPERM.
bool sticky_forbids(const std::string& target) {
  struct stat file, dir;
  if (::lstat(target.c_str(), &file) != 0) return false;
  if (::stat(split_target(target).dir.c_str(), &dir) != 0 || !(dir.st_mode & S_ISVTX)) return false;
  const uid_t me = ::geteuid();
  return file.st_uid != me && dir.st_uid != me && !may_override_sticky();
}

}  // namespace

std::string write_target(const std::string& path) {
  std::string at = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (hops == MAX_LINKS) throw IndexError::os(ELOOP);
    std::string link(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
      if (n < 0) return at;  // gone or changed meanwhile: the write meets what stands there
      if (static_cast<std::size_t>(n) < link.size()) {
        link.resize(static_cast<std::size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    if (link.empty()) return at;
    // A relative link is read from the directory that holds it.
    const std::size_t slash = at.rfind('/');
    at = link.front() == '/' || slash == std::string::npos ? link : at.substr(0, slash + 1) + link;
  }
}

std::optional<TargetFault> target_fault(const std::string& path) {
  TargetFault::Step reached = TargetFault::Step::Create;
  try {
    detail::TempFile probe(path, &reached);  // removed again as it goes
  } catch (const IndexError& e) {
    return TargetFault{reached, e};
  }
  return std::nullopt;
}

void check_target(const std::string& path) {
  if (std::optional<TargetFault> fault = target_fault(path)) throw fault->error;
}

namespace detail {

TempFile::TempFile(const std::string& target, TargetFault::Step* reached) {
  auto step = [&](TargetFault::Step s) {
    if (reached) *reached = s;
  };
  step(TargetFault::Step::Create);
  target_ = write_target(target);
  struct stat st;
  // Where the chain of links names no file, the system may still resolve
  // it: /proc/self/fd/1 reads "pipe:[N]" for standard output on a pipe.
  if (::lstat(target_.c_str(), &st) == 0 || ::stat(target.c_str(), &st) == 0) {
    if (const char* what = special_file(st)) {
      step(TargetFault::Step::Special);
      throw IndexError::io(IoKind::InvalidInput,
                           "the output `" + target + "` is " + what + ": an index replaces only a regular file");
    }
  }
  // What killed writers of this target left goes first; beside the link
  // too, when one leads here, where a build's scratch is named after it.
  scratch::remove_left_by_dead(target_);
  if (target != target_) scratch::remove_left_by_dead(target);
  dir_ = split_target(target_).dir;
  auto [file, path] = scratch::create_file_beside(target_, ".tmp");
  file_ = std::move(file);
  temp_path_ = std::move(path);
  step(TargetFault::Step::Replace);
  int refused = 0;
  if (replace_bound_to_fail(target_)) {
    // The system refuses a file over a directory or a name-less path; were
    // it to take it, the empty file is ours and goes back where it was.
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) refused = errno;
    else if (::rename(target_.c_str(), temp_path_.c_str()) != 0) refused = errno;
  } else if (sticky_forbids(target_)) {
    refused = EPERM;
  }
  if (refused != 0) {
    ::unlink(temp_path_.c_str());
    throw IndexError::os(refused);
  }
  if (::stat(target_.c_str(), &st) == 0) {
    int rc;
    do rc = ::fchmod(file_.fd(), st.st_mode & 07777);
    while (rc != 0 && errno == EINTR);
    // Any other failure keeps the creation mode; the save still succeeds.
  }
}

void TempFile::take_owner() {
  struct stat target, temp;
  if (::stat(target_.c_str(), &target) != 0) return;  // a new file: ours
  if (::fstat(file_.fd(), &temp) != 0) throw_os();
  if (temp.st_uid == target.st_uid && temp.st_gid == target.st_gid) return;
  int rc;
  do rc = ::fchown(file_.fd(), target.st_uid, target.st_gid);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Not ours to give (EPERM), an owner this namespace cannot name
    // (EINVAL), or a file system without owners: the file stays ours.
    if (errno == EPERM || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return;
    throw_os();
  }
  // A change of owner drops the set-id bits: the target's come back (as
  // with the first copy of the mode, a failure keeps what the file has).
  if ((target.st_mode & (S_ISUID | S_ISGID)) == 0) return;
  do rc = ::fchmod(file_.fd(), target.st_mode & 07777);
  while (rc != 0 && errno == EINTR);
}

TempFile::~TempFile() {
  if (done_) return;
  ::unlink(temp_path_.c_str());
  file_ = File();
}

void TempFile::commit(const StopProbe& stop) {
  stop_if(stop);  // the flush can take a while; a stop asked for before it spares it
  file_.sync_all();
  stop_if(stop);
  // Last before the rename, so that a build killed earlier leaves a file
  // of its own user, whose next build removes it.
  take_owner();
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) throw_os();
  done_ = true;
  // The new file is in place and cannot be taken back; a failed flush of
  // the directory is still reported, since the rename may not survive a
  // crash. A directory that cannot be opened (one we may write but not
  // read) or that takes no flush is left as the system keeps it.
  int dfd;
  do dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (dfd < 0 && errno == EINTR);
  if (dfd >= 0) {
    const int rc = sync_fd(dfd);
    const int failed = errno;
    ::close(dfd);
    if (rc != 0 && failed != EINVAL && failed != EROFS) throw IndexError::os(failed);
  }
  file_.close();
}

}  // namespace detail
}  // namespace blob
}  // namespace quorvale
