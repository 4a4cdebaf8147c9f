// The build command: the options checked together, the choice between
// holding the keys in memory and streaming them straight into the blob, the
// kind (named, or the planner's best), and the build of that kind on one
// road or the other, as the table of kinds has it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>

#include "cli.hpp"
#include "kinds.hpp"
#include "output/output.hpp"
#include "utf8.hpp"

namespace quorvale::cli {

namespace {

constexpr std::uint64_t ONE_GIB = std::uint64_t{1} << 30;

// White space as Unicode defines it, which is what the fields of a
// /proc/meminfo line are split at.
bool is_space(std::uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The second field of a valid UTF-8 line split at runs of white space.
std::optional<std::string_view> second_field(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  std::size_t field = 0, at = 0;
  while (at < line.size()) {
    utf8::Char c = utf8::decode(p + at, line.size() - at);
    if (is_space(c.cp)) {
      at += c.len;
      continue;
    }
    const std::size_t start = at;
    while (at < line.size() && !is_space(c.cp)) {
      at += c.len;
      if (at < line.size()) c = utf8::decode(p + at, line.size() - at);
    }
    if (++field == 2) return line.substr(start, at - start);
  }
  return std::nullopt;
}

std::optional<std::string> read_meminfo() {
  try {
    const blob::SharedBytes bytes = blob::SharedBytes::read_file("/proc/meminfo", no_pause);  // a few KB
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const IndexError&) {
    return std::nullopt;
  }
}

// A failed build: an I/O error concerns the output (its temporary and
// scratch files lie beside it; the string build's FST writes there too);
// any other one concerns the keys.
Fail build_fail(const IndexError& e, const std::string& keys_path, const std::string& out_path) {
  return Fail::about(e.kind() == IndexError::Kind::Io ? out_path : keys_path, e);
}

// Refuses an output that names the keys themselves (the same device and
// inode, however spelled: a link, a symbolic link, a path through ".."),
// before a key is read or a file made. Only when both exist: a new output
// names no file yet. Keys from "-" are the output when standard input is
// that very file (a `<` redirection of it); only descriptor 0's status is
// asked, since opening standard input again could drain a pipe, and a pipe
// or a terminal is never the output.
void refuse_keys_as_output(const std::string& keys_path, const std::string& out_path) {
  const bool from_input = keys_path == "-";
  struct stat input;
  const std::optional<struct stat> keys = from_input ? (::fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode)
                                                            ? std::optional<struct stat>(input)
                                                            : std::nullopt)
                                                     : output::status_of(keys_path);
  if (!keys) return;
  const std::optional<struct stat> out = output::status_of(out_path);
  if (!out || keys->st_dev != out->st_dev || keys->st_ino != out->st_ino) return;
  throw Fail::usage("the output `" + out_path + "` is " +
                    (from_input ? std::string("standard input") : "the keys file `" + keys_path + "`") +
                    ": the index would overwrite its keys");
}

// The output, resolved before any work; fails when the blob could not
// replace it: a FIFO, a device, a socket or one of our own descriptors
// stands there, or a link the system would not follow for us (refused as
// naming the keys file is), or the write would fail making its scratch
// directory beside the output or renaming its file over the output (a
// missing or closed directory, a directory at the output). The failure
// reads as that step's would on this road.
std::unique_ptr<output::Output> open_output(const std::string& out_path, const std::string& keys_path, bool streamed) {
  output::Step step = output::Step::Create;
  try {
    return std::make_unique<output::Output>(out_path, &step);
  } catch (const IndexError& e) {
    switch (step) {
      case output::Step::Special: throw Fail::usage(e.message());
      case output::Step::Create: break;
      case output::Step::Replace:
        // The streamed road names the output before the system's text.
        if (streamed) throw Fail::work(out_path + ": " + e.message());
        break;
    }
    throw build_fail(e, keys_path, out_path);
  }
}

// Keys that arrive once, opened when a path names them (a pipe, a device).
struct Arriving {
  File file;
  LineReader reader;
  explicit Arriving(File f) : file(std::move(f)), reader(file.fd()) { reader.stop_on(stop_probe()); }
};

// A copy of keys that arrive once, in the build's scratch directory, for a
// road that reads them more than once: written through its descriptor,
// opened again relative to the scratch directory; it goes with it.
struct KeysCopy {
  static constexpr const char* NAME = "keys";
  const output::Folder& folder;
  File file;
  explicit KeysCopy(output::Scratch& scratch) : folder(scratch.folder()), file(folder.create(NAME)) {}
};

// Whether the keys can be read only once, so that neither the planner nor a
// second pass may open them again: standard input, and a pipe or a device
// (such as a shell's `<(...)`), which a second open would find drained;
// they are planned in memory, or from a copy. A regular file, a directory
// and a path whose status cannot be read go to the planner as files (it
// reports their failures).
bool reads_once(const std::string& keys_path) {
  if (keys_path == "-") return true;
  const std::optional<struct stat> st = output::status_of(keys_path);
  return st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode);
}

}  // namespace

namespace {

// The bytes the first "MemAvailable:" line of /proc/meminfo's text gives;
// nothing when it is missing or fails.
std::optional<std::uint64_t> available_of_meminfo(std::string_view text) {
  if (!utf8::valid(text)) return std::nullopt;
  constexpr std::string_view TAG = "MemAvailable:";
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (!line.starts_with(TAG)) continue;
    // Only the first such line counts, even when it fails.
    const std::optional<std::string_view> field = second_field(line);
    const std::optional<std::uint64_t> kb = field ? decimal(*field) : std::nullopt;
    if (!kb || *kb >= (std::uint64_t{1} << 54)) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t threshold_of_meminfo(std::string_view text) {
  const std::optional<std::uint64_t> available = available_of_meminfo(text);
  return available ? *available / 4 : ONE_GIB;
}

std::size_t memory_key_limit(const MeminfoReader& meminfo) {
  const std::optional<std::string> text = meminfo ? meminfo() : read_meminfo();
  const std::optional<std::uint64_t> available = text ? available_of_meminfo(*text) : std::nullopt;
  if (!available) return SIZE_MAX;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*available / 2, SIZE_MAX - 2));
}

std::optional<std::uint64_t> stream_threshold(const StreamMode& mode, const MeminfoReader& meminfo) {
  switch (mode.kind) {
    case StreamMode::Kind::Never: return std::nullopt;
    case StreamMode::Kind::Always: return 0;
    case StreamMode::Kind::Size: return mode.size;
    case StreamMode::Kind::Auto: break;
  }
  const std::optional<std::string> text = meminfo ? meminfo() : read_meminfo();
  return text ? threshold_of_meminfo(*text) : ONE_GIB;
}

bool is_streamed(const std::string& keys_path, std::optional<std::uint64_t> threshold) {
  if (!threshold || keys_path == "-") return false;
  const std::optional<struct stat> st = output::status_of(keys_path);
  if (!st) return false;  // reading the keys will report it
  return S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) >= *threshold;
}

std::uint64_t build_and_save(kinds::Kind kind, KeyList keys, output::Output& out, std::optional<std::uint64_t> block) {
  const StopProbe& stop = stop_probe();
  // The command runs detached already: the offline steps run in place.
  std::unique_ptr<kinds::Built> index =
      kinds::of(kind).build({keys.take_views(), [&] { keys = {}; }}, block, BuildContext(stop, on_this_thread));
  keys = {};
  index->save(out, stop);
  return index->len();
}

std::uint64_t build_streamed(kinds::Kind kind, const Source& source, output::Output& out,
                             std::optional<std::uint64_t> block) {
  // A key stream that broke only ended early: the build stops as at a
  // signal, and its atomic write never replaces the output.
  const StopProbe& signalled = stop_probe();
  const StopProbe stop = [&] { return source.broken() || signalled(); };
  return kinds::of(kind).build_streamed(source, out, block, BuildContext(stop, on_this_thread));
}

void cmd_build(const Cmd& cmd, LineReader& in, Out& err, const Planner& with, const MeminfoReader& meminfo) {
  if (cmd.block && cmd.index != kinds::Kind::DictIndex)
    throw Fail::usage("--block is the DictIndex block size and needs `--index dict`");
  const std::string& keys_path = cmd.positionals[0];
  const std::string& out_path = cmd.positionals[1];
  refuse_keys_as_output(keys_path, out_path);
  const std::optional<std::uint64_t> threshold = stream_threshold(cmd.stream, meminfo);
  bool streamed = is_streamed(keys_path, threshold);
  const bool read_once = reads_once(keys_path);
  // What builds of this output that were killed left beside it goes before
  // the build's first write, never the keys themselves, whatever their
  // name.
  const std::string keys_file[] = {keys_path == "-" ? std::string("/dev/stdin") : keys_path};
  const output::Keep keep(keys_file);
  const std::unique_ptr<output::Output> out = open_output(out_path, keys_path, streamed);
  // Puts the staged blob in place; the size reported is what this command
  // wrote.
  auto commit = [&] {
    try {
      return out->commit(stop_probe());
    } catch (const IndexError& e) {
      throw build_fail(e, keys_path, out_path);
    }
  };

  // Keys that can be read only once take the road a file of their bytes
  // would: read ahead up to the threshold, they stay in memory when they end
  // below it and are streamed from what was read ahead on when they do not.
  std::optional<Arriving> arriving;
  LineReader* input = &in;
  if (read_once && keys_path != "-") input = &arriving.emplace(open_keys(keys_path)).reader;
  // Keys held in memory are refused past what memory may hold, as the
  // streamed road refuses them past its run budget.
  const std::size_t memory_limit = streamed ? SIZE_MAX : memory_key_limit(meminfo);
  if (read_once && threshold) {
    try {
      // A carriage return may follow the longest key.
      streamed = !input->read_ahead(*threshold, memory_limit >= SIZE_MAX - 2 ? UINT64_MAX : memory_limit + 1);
    } catch (const IndexError& e) {
      stop_if_interrupted();
      throw Fail::about(keys_path, e);
    }
  }

  std::optional<kinds::Kind> kind = cmd.index;
  std::optional<std::uint64_t> block = cmd.block;
  auto plan = [&](auto&& planning) {
    PlanSummary summary;
    try {
      summary = planning();
    } catch (const IndexError& e) {
      throw Fail::about(keys_path, e);
    }
    stop_if_interrupted();
    put(err, summary.text);
    note_implied_exact(cmd.exact_implied, summary.needs, err);
    kind = summary.best_kind;
    block = summary.best_block;
  };
  const bool auto_kind = !cmd.index;
  auto plan_file = [&] { plan([&] { return with.file(keys_path, cmd.needs, cmd.objective, {}); }); };
  if (auto_kind && !read_once && streamed) plan_file();
  auto note_empty = [&](std::uint64_t count) {
    if (count > 0) put(err, utf8::escaped(keys_path) + ": " + std::to_string(count) + " empty lines skipped\n");
  };

  if (streamed) {
    // Keys that arrive once are read straight from their reader by a build
    // of one pass; the planner and a build of two read a copy, made up to
    // the first line longer than either takes.
    std::optional<KeysCopy> copy;
    if (read_once && (auto_kind || kinds::of(*kind).stream_passes > 1)) {
      const std::size_t longest = auto_kind ? estimate::RUN_BUDGET : kinds::of(*kind).stream_key_limit;
      try {
        copy.emplace(out->scratch());
      } catch (const IndexError& e) {
        throw build_fail(e, keys_path, out_path);
      }
      const auto write = [&](std::string_view bytes) {
        try {
          copy->file.write_all(bytes);
        } catch (const IndexError& e) {
          throw build_fail(e, keys_path, out_path);
        }
      };
      try {
        input->copy_rest(write, longest >= SIZE_MAX - 1 ? UINT64_MAX : longest + 1);
      } catch (const IndexError& e) {
        stop_if_interrupted();
        throw Fail::about(keys_path, e);
      }
      if (auto_kind)
        plan([&] {
          return with.copy(copy->folder.open_read(KeysCopy::NAME), out->scratch(), cmd.needs, cmd.objective, keys_path);
        });
    }
    const kinds::Entry& entry = kinds::of(*kind);
    const Source source = copy ? Source(keys_path, entry.stream_key_limit, entry.over_budget, &copy->folder, KeysCopy::NAME)
                          : read_once ? Source(keys_path, entry.stream_key_limit, entry.over_budget, nullptr, {}, input)
                                      : Source(keys_path, entry.stream_key_limit, entry.over_budget);
    std::optional<Fail> failed;
    std::uint64_t count = 0;
    try {
      count = build_streamed(*kind, source, *out, block);
    } catch (const Fail& f) {
      failed = f;
    } catch (const IndexError& e) {
      failed = build_fail(e, keys_path, out_path);
    }
    // A broken key stream stopped the build, so its failure is the cause.
    if (std::optional<Fail> slot = source.take_failure()) failed = std::move(slot);
    if (failed) throw *failed;
    const std::uint64_t bytes = commit();
    note_empty(source.empty_lines());
    note_written(*kind, count, out_path, bytes, err);
    return;
  }

  // Keys the build holds in memory anyway are planned where they lie, so
  // that one read of the file serves both. A file the planner's own reading
  // would refuse (not UTF-8, a key past its run budget, unreadable) goes to
  // it all the same, so that its failure is the command's, as it reads.
  const bool read_for_plan = auto_kind && !read_once;
  KeysRead read = [&] {
    if (read_once) return read_keys_from(*input, keys_path, memory_limit, MSG_OVER_MEMORY);
    if (!read_for_plan) return read_keys(keys_path, in, memory_limit, MSG_OVER_MEMORY);
    try {
      return read_keys(keys_path, in, estimate::RUN_BUDGET);
    } catch (const Fail& f) {
      if (f.kind == Fail::Kind::Interrupted) throw;
      plan_file();
      throw;
    }
  }();
  auto plan_keys = [&] { plan([&] { return with.keys(read.keys.views(), cmd.needs, cmd.objective); }); };
  if (read_for_plan) plan_keys();
  note_empty(read.empty_lines);
  if (auto_kind && read_once) plan_keys();
  std::uint64_t count = 0;
  try {
    count = build_and_save(*kind, std::move(read.keys), *out, block);
  } catch (const IndexError& e) {
    throw build_fail(e, keys_path, out_path);
  }
  note_written(*kind, count, out_path, commit(), err);
}

}  // namespace quorvale::cli
