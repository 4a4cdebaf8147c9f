// What the command-line tests share: streams that collect or fail, parsed
// command lines, an input file, and a planner that reports what it was given.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "temp_dir.hpp"

namespace cli_fixtures {

using namespace quorvale;
using namespace quorvale::cli;

// Collects what is written; can be told to fail like a closed pipe.
class StringOut final : public Out {
 public:
  // When broken is set this throws the error built from EPIPE before appending, so a failed write
  // leaves text unchanged.
  void write_all(std::string_view bytes) override {
    if (broken) throw IndexError::os(EPIPE);
    text.append(bytes);
  }
  // Nothing is buffered, so flushing has nothing to do.
  void flush() override {}
  std::string text;
  bool broken = false;
};

inline std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Copies each view of the key list into an owned string, so tests can compare against plain
// vectors.
inline std::vector<std::string> strings(const KeyList& keys) {
  return {keys.views().begin(), keys.views().end()};
}

// Passes 2 as parse's third argument for Build and 1 for every other command, with a fixed usage
// line.
inline Cmd parsed(Command command, std::vector<std::string> args) {
  return parse(args, command, command == Command::Build ? 2 : 1, "usage line");
}

// A reader over a file holding `content`.
struct Input {
  TempDir dir;
  File file;
  LineReader reader;
  // The comma operator writes the file before it is opened, which relies on members initializing
  // in declaration order: dir first, then file, then reader over file's descriptor.
  explicit Input(const std::string& content)
      : file((write_file(dir / "in", content), output::Input(dir / "in").take())), reader(file.fd()) {}
};

// A planner that reports what it was given.
// Its best estimate is `best` with `block`.
struct FakePlanner {
  std::vector<std::string> keys;
  std::string file;
  kinds::Kind best = kinds::Kind::PerfectHashIndex;
  std::optional<std::uint64_t> block;
  // Each of the four callbacks records its input in keys or file, then returns the shared summary.
  Planner planner() {
    auto summary = [this](const Needs& needs, const Objective& objective, std::string text) {
      // With a workload objective, a nonzero reverse count turns reverse on, and a nonzero prefix,
      // common_prefix or longest_prefix count turns prefix on; needs already set stay set, e.g.
      // reverse false with workload.reverse 3 gives true.
      Needs effective = needs;
      if (objective.tag == Objective::Tag::Workload) {
        effective.reverse = effective.reverse || objective.workload.reverse != 0;
        effective.prefix = effective.prefix || objective.workload.prefix != 0 ||
                           objective.workload.common_prefix != 0 || objective.workload.longest_prefix != 0;
      }
      return PlanSummary{std::move(text), effective, best, block};
    };
    return Planner{
        [this, summary](std::span<const std::string_view> k, const Needs& n, const Objective& o) {
          // Copies the views into owned strings so the test can read them after the call.
          keys.assign(k.begin(), k.end());
          return summary(n, o, "planned " + std::to_string(keys.size()) + "\n");
        },
        [this, summary](const std::string& path, const Needs& n, const Objective& o, const std::string& name) {
          // An empty name falls back to the path.
          file = name.empty() ? path : name;
          // The name "broken" makes this planner throw an invalid-data error instead of returning
          // a summary.
          if (file == "broken") throw IndexError::io(IoKind::InvalidData, "broken:2: not UTF-8");
          return summary(n, o, "planned file\n");
        },
        [this, summary](KeySource& source, const Needs& n, const Objective& o) {
          // Clears earlier keys and drains the source, so keys holds exactly what this call read.
          keys.clear();
          for (std::string_view k; source.next(k);) keys.emplace_back(k);
          return summary(n, o, "planned " + std::to_string(keys.size()) + "\n");
        },
        [this, summary](File, output::Scratch&, const Needs& n, const Objective& o, const std::string& name) {
          // Unlike the path overload, the name is recorded as given, even when empty.
          file = name;
          if (file == "broken") throw IndexError::io(IoKind::InvalidData, "broken:2: not UTF-8");
          return summary(n, o, "planned file\n");
        },
    };
  }
};

// Expected note text that tests compare command output against.
inline const std::string NOTE =
    "excluded: needs exact \xe2\x80\x94 CompactHashIndex (a bounded false-positive rate) and ClosedHashIndex (a "
    "stranger gets some member's id). Pass --closed-vocabulary if every key you will ask about is in this file, and "
    "they are ranked with the rest.\n";


}  // namespace cli_fixtures
