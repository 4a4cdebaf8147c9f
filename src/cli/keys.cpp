// Keys files: one key per line, UTF-8, "-" for standard input. An empty line
// is skipped and counted; invalid UTF-8 is an error naming the line.
#include "cli.hpp"

#include <algorithm>
#include <cstring>

#include "output/output.hpp"
#include "utf8.hpp"

namespace quorvale::cli {

namespace {

constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

Fail line_fail(const std::string& path, std::uint64_t line, const std::string& what) {
  return Fail::work(path + ":" + std::to_string(line) + ": " + what);
}

Fail open_fail(const std::string& path, const IndexError& error) { return Fail::work(path + ": " + error.message()); }

// The next line of a keys file: Key, End or TooLong; a failed read or a line
// that is not UTF-8 is a Fail naming the line.
KeyLines::Got next_line(KeyLines& lines, const std::string& path, std::string_view& key) {
  stop_if_interrupted();
  KeyLines::Got got;
  try {
    got = lines.next(key);
  } catch (const IndexError& e) {
    stop_if_interrupted();
    throw line_fail(path, lines.line(), e.message());
  }
  if (got == KeyLines::Got::NotUtf8) throw line_fail(path, lines.line(), NOT_UTF8);
  return got;
}

// Reads a keys file to its end, handing each key to `take`; a bad line, or
// a key longer than `limit`, is a Fail. Returns the number of empty lines.
template <class Take>
std::uint64_t each_key(LineReader& reader, const std::string& path, Take&& take, std::size_t limit,
                       const char* over_limit) {
  KeyLines lines(reader, limit);
  std::string_view key;
  for (;;) {
    const KeyLines::Got got = next_line(lines, path, key);
    if (got == KeyLines::Got::End) return lines.empty_lines();
    if (got == KeyLines::Got::TooLong)
      throw line_fail(path, lines.line(),
                      over_limit ? IndexError::format(over_limit).display()
                                 : "a key longer than " + std::to_string(limit) + " bytes");
    take(key);
  }
}

// An open keys file and its reader, or the reader of keys that arrive once.
struct KeysFile {
  File file;
  std::unique_ptr<LineReader> own;
  KeyLines lines;
  KeysFile(File f, std::size_t limit)
      : file(std::move(f)), own(std::make_unique<LineReader>(file.fd())), lines(*own, limit) {
    own->stop_on(stop_probe());
  }
  KeysFile(LineReader& once, std::size_t limit) : lines(once, limit) {}
};

// One pass over a keys file for a streamed build.
class FileKeys final : public KeySource {
 public:
  FileKeys(std::string path, std::unique_ptr<KeysFile> file, std::shared_ptr<std::optional<Fail>> slot,
           std::shared_ptr<std::atomic<bool>> broken, std::shared_ptr<std::uint64_t> empty, const char* over_limit)
      : path_(std::move(path)),
        file_(std::move(file)),
        slot_(std::move(slot)),
        broken_(std::move(broken)),
        empty_(std::move(empty)),
        over_limit_(over_limit) {}

  // A signal ends the pass by throwing, so the build unwinds at once rather
  // than finishing over the keys read so far; so does a key past the limit,
  // which the build would refuse anyway.
  bool next(std::string_view& key) override {
    if (!file_) return false;
    stop_if_interrupted();
    KeyLines& lines = file_->lines;
    KeyLines::Got got;
    try {
      got = lines.next(key);
    } catch (const IndexError& e) {
      stop_if_interrupted();
      return stop(line_fail(path_, lines.line(), e.message()));
    }
    *empty_ += lines.empty_lines() - empty_seen_;
    empty_seen_ = lines.empty_lines();
    switch (got) {
      case KeyLines::Got::Key: return true;
      case KeyLines::Got::End: file_.reset(); return false;
      case KeyLines::Got::NotUtf8: return stop(line_fail(path_, lines.line(), NOT_UTF8));
      case KeyLines::Got::TooLong:
        stop(line_fail(path_, lines.line(), IndexError::format(over_limit_).display()));
        throw **slot_;
    }
    return false;
  }
  // Every key handed out was checked by the reader.
  bool yields_utf8() const noexcept override { return true; }

 private:
  bool stop(Fail fail) {
    *slot_ = std::move(fail);
    broken_->store(true, std::memory_order_release);
    file_.reset();
    return false;
  }

  std::string path_;
  std::unique_ptr<KeysFile> file_;  // closed when the stream ends
  std::shared_ptr<std::optional<Fail>> slot_;
  std::shared_ptr<std::atomic<bool>> broken_;
  std::shared_ptr<std::uint64_t> empty_;
  const char* over_limit_;
  std::uint64_t empty_seen_ = 0;
};

}  // namespace

void KeyList::push(std::string_view key) {
  if (key.size() > left_) {
    // A new chunk; the rest of the last one stays unused. Each is a mapping
    // of its own, never grown again: chunks made so lie close together
    // (where the allocator would mix its heap and its mappings, far apart),
    // which the sort of the keys' views relies on to name a key by its
    // offset.
    chunks_.emplace_back().grow(std::max(CHUNK, key.size()));
    free_ = chunks_.back().data();
    left_ = chunks_.back().size();
  }
  if (!key.empty()) std::memcpy(free_, key.data(), key.size());
  views_.emplace_back(free_, key.size());
  free_ += key.size();
  left_ -= key.size();
}

KeysRead read_keys_from(LineReader& reader, const std::string& path, std::size_t limit, const char* over_limit) {
  KeysRead out;
  out.empty_lines = each_key(reader, path, [&](std::string_view key) { out.keys.push(key); }, limit, over_limit);
  return out;
}

File open_keys(const std::string& path) {
  try {
    return output::Input(path).take();
  } catch (const IndexError& e) {
    throw open_fail(path, e);
  }
}

KeysRead read_keys(const std::string& path, LineReader& standard_input, std::size_t limit, const char* over_limit) {
  if (path == "-") return read_keys_from(standard_input, path, limit, over_limit);
  File file = open_keys(path);
  LineReader reader(file.fd());
  reader.stop_on(stop_probe());
  return read_keys_from(reader, path, limit, over_limit);
}

Source::Source(std::string path, std::size_t limit, const char* over_limit, const output::Folder* copy,
               std::string copy_name, LineReader* once)
    : path_(std::move(path)),
      copy_(copy),
      copy_name_(std::move(copy_name)),
      reopens_(once == nullptr),
      limit_(limit),
      over_limit_(over_limit ? over_limit : "a key longer than the limit"),
      slot_(std::make_shared<std::optional<Fail>>()),
      broken_(std::make_shared<std::atomic<bool>>(false)),
      empty_(std::make_shared<std::uint64_t>(0)),
      input_(std::make_shared<std::optional<output::Input>>()),
      once_(once) {}

std::unique_ptr<KeySource> Source::keys() const {
  *empty_ = 0;
  std::unique_ptr<KeysFile> file;
  if (once_) {
    file = std::make_unique<KeysFile>(*std::exchange(once_, nullptr), limit_);
  } else if (!reopens_) {
    panic("keys that arrive once were asked for a second pass");
  } else {
    try {
      if (copy_) {
        file = std::make_unique<KeysFile>(copy_->open_read(copy_name_), limit_);
      } else {
        if (!*input_) input_->emplace(path_);
        file = std::make_unique<KeysFile>((*input_)->reopen(), limit_);
      }
    } catch (const IndexError& e) {
      *slot_ = open_fail(path_, e);
      broken_->store(true, std::memory_order_release);
    }
  }
  return std::make_unique<FileKeys>(path_, std::move(file), slot_, broken_, empty_, over_limit_);
}

namespace {

// The keys a plan of keys that arrive once takes, refused as a planned keys
// file refuses them past the run budget; the rest as read_keys reads them.
class PlannedKeys final : public KeySource {
 public:
  PlannedKeys(LineReader& reader, const std::string& path, std::size_t limit)
      : path_(path), lines_(reader, limit) {}
  bool next(std::string_view& key) override {
    const KeyLines::Got got = next_line(lines_, path_, key);
    if (got == KeyLines::Got::TooLong)
      throw Fail::from(IndexError::format(path_ + ":" + std::to_string(lines_.line()) + ": " + estimate::MSG_TOO_LONG));
    return got == KeyLines::Got::Key;
  }
  bool yields_utf8() const noexcept override { return true; }
  std::uint64_t empty_lines() const noexcept { return lines_.empty_lines(); }

 private:
  const std::string& path_;
  KeyLines lines_;
};

}  // namespace

PlanSummary plan_arriving(LineReader& reader, const std::string& path, const Planner& with, const Cmd& cmd,
                          Out& err) {
  PlannedKeys keys(reader, path, estimate::RUN_BUDGET);
  PlanSummary plan;
  try {
    plan = with.stream(keys, cmd.needs, cmd.objective);
  } catch (const IndexError& e) {
    throw Fail::about(path, e);
  }
  if (keys.empty_lines() > 0) put(err, path + ": " + std::to_string(keys.empty_lines()) + " empty lines skipped\n");
  return plan;
}

}  // namespace quorvale::cli
