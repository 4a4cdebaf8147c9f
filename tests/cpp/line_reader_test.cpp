// The one reader of keys-file lines: line ends, empty lines, numbering,
// UTF-8, the limit, across reads of every size.
#include "line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "blob.hpp"
#include "error.hpp"
#include "temp_dir.hpp"

namespace {

using namespace quorvale;

namespace {

// A new file for writing.
File create_new(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw IndexError::last_os();
  return File(fd);
}

}  // namespace
using Got = KeyLines::Got;

// Read sizes that cut lines, line ends and characters anywhere.
constexpr std::size_t CAPACITIES[] = {1, 2, 3, 5, 8, 64, LineReader::CAPACITY};

struct Read {
  std::vector<std::string> keys;
  Got last = Got::End;
  std::uint64_t line = 0;  // of the failure, or the lines read
  std::uint64_t empty = 0;
  bool operator==(const Read&) const = default;
};

Read read_all(const std::string& path, std::size_t capacity, std::size_t limit = SIZE_MAX) {
  const File file = output::Input(path).take();
  LineReader reader(file.fd(), capacity);
  KeyLines lines(reader, limit);
  Read r;
  std::string_view key;
  while ((r.last = lines.next(key)) == Got::Key) r.keys.emplace_back(key);
  r.line = lines.line();
  r.empty = lines.empty_lines();
  return r;
}

TEST(KeyLines, LineEnds) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
    std::uint64_t lines;
    std::uint64_t empty;
  };
  const Case cases[] = {
      {"", {}, 0, 0},
      {"a\nb\n", {"a", "b"}, 2, 0},
      {"a\r\nb\r\n", {"a", "b"}, 2, 0},
      {"a\nb", {"a", "b"}, 2, 0},      // no final line feed
      {"a\nb\r", {"a", "b"}, 2, 0},    // a lone carriage return at the end
      {"x\ry\n", {"x\ry"}, 1, 0},      // inside a line it stays
      {"x\r\r\n", {"x\r"}, 1, 0},      // one is dropped, not two
      {"\r\n\r", {}, 2, 2},            // lines of only a carriage return
      {"a\n\n\nb\n\n", {"a", "b"}, 5, 3},
      {"\n", {}, 1, 1},
      {"  \n\t\r\n", {"  ", "\t"}, 2, 0},
      {"b\na\nb", {"b", "a", "b"}, 3, 0},
      {"\xc3\xa9t\xc3\xa9\r\n\xe2\x82\xac", {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"}, 2, 0},
  };
  TempDir dir;
  const std::string path = dir / "keys";
  for (const Case& c : cases) {
    write_file(path, c.text);
    for (std::size_t capacity : CAPACITIES)
      EXPECT_EQ(read_all(path, capacity), (Read{c.keys, Got::End, c.lines, c.empty}))
          << testing::PrintToString(c.text) << " read " << capacity << " bytes at a time";
  }
}

TEST(KeyLines, LongLinesAndManyLines) {
  TempDir dir;
  const std::string path = dir / "keys";
  // Every few keys, one three reads long.
  for (std::size_t capacity : {std::size_t{3}, std::size_t{4096}, LineReader::CAPACITY}) {
    std::string text;
    Read want;
    for (int i = 0; i < 3000; ++i) {
      std::string key("k");
      key += std::to_string(i * 7919 % 10007);
      if (i % 500 == 0) key.append(3 * std::max<std::size_t>(capacity, 64) + static_cast<std::size_t>(i), 'x');
      text += key + (i % 3 ? "\n" : "\r\n");
      want.keys.push_back(key);
      if (i % 7 == 0) {
        text += "\n";
        ++want.empty;
      }
    }
    write_file(path, text + "end\r");
    want.keys.push_back("end");
    want.line = 3001 + want.empty;
    EXPECT_EQ(read_all(path, capacity), want) << capacity;
  }
}

TEST(KeyLines, InvalidUtf8NamesItsLine) {
  TempDir dir;
  const std::string path = dir / "keys";
  // A character cut by a line feed, a lone continuation byte, a surrogate;
  // the bad line after empty lines and long ones.
  const std::string bad[] = {"ab\xc3", "\x80", "\xed\xa0\x80z"};
  const std::string before = "a\n\n" + std::string(100, 'l') + "\n\xc3\xa9\n";
  for (const std::string& b : bad) {
    write_file(path, before + b + "\nc\n");
    for (std::size_t capacity : CAPACITIES) {
      const Read r = read_all(path, capacity);
      EXPECT_EQ(r.last, Got::NotUtf8) << capacity;
      EXPECT_EQ(r.line, 5u) << capacity;
      EXPECT_EQ(r.keys.size(), 3u) << capacity;
    }
  }
}

TEST(KeyLines, KeysPastTheLimit) {
  TempDir dir;
  const std::string path = dir / "keys";
  const std::string full(40, 'f');
  // A key of the whole limit passes, with or without its line ends.
  write_file(path, full + "\r\n" + full + "\n" + full + "\r");
  for (std::size_t capacity : CAPACITIES)
    EXPECT_EQ(read_all(path, capacity, 40), (Read{{full, full, full}, Got::End, 3, 0})) << capacity;
  // One byte more is refused on its line, wherever the line stands.
  const std::string texts[] = {"a\n\n" + full + "g\nb\n", "a\n\n" + full + "g\r", "a\n\n" + full + full + full};
  for (const std::string& text : texts) {
    write_file(path, text);
    for (std::size_t capacity : CAPACITIES)
      EXPECT_EQ(read_all(path, capacity, 40), (Read{{"a"}, Got::TooLong, 3, 1})) << capacity;
  }
  // A limit of nothing refuses every key.
  write_file(path, "\n\r\nk\n");
  EXPECT_EQ(read_all(path, 8, 0), (Read{{}, Got::TooLong, 3, 2}));
}

TEST(KeyLines, AKeyPastTheLimitIsNotReadToItsEnd) {
  // The line never ends: its writer stays, and a read past what was written
  // fails at once (the reading end does not block). The limit must be
  // enough.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const std::string written = "key\n" + std::string(3000, 'x');
  ASSERT_EQ(write(fds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  for (std::size_t capacity : {std::size_t{16}, std::size_t{4096}, LineReader::CAPACITY}) {
    const std::size_t limit = 1000;
    LineReader reader(fds[0], capacity);
    KeyLines lines(reader, limit);
    std::string_view key;
    ASSERT_EQ(lines.next(key), Got::Key);
    EXPECT_EQ(key, "key");
    EXPECT_EQ(lines.next(key), Got::TooLong) << capacity;
    EXPECT_EQ(lines.line(), 2u);
    // Put back what this reader took for the next one: all of the line.
    char drained[4096];
    while (read(fds[0], drained, sizeof drained) > 0) {
    }
    ASSERT_EQ(write(fds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  }
  // Without a limit the reader wants the rest.
  LineReader reader(fds[0], 4096);
  KeyLines lines(reader);
  std::string_view key;
  ASSERT_EQ(lines.next(key), Got::Key);
  try {
    lines.next(key);
    ADD_FAILURE();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.os_code(), EAGAIN);
    EXPECT_EQ(lines.line(), 2u);
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(KeyLines, FailedReadsAndClosedDescriptors) {
  TempDir dir;
  // Opened by hand: an Input refuses a directory before any read.
  const File directory(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(directory.is_open());
  LineReader reader(directory.fd());
  KeyLines lines(reader);
  std::string_view key;
  try {
    lines.next(key);
    ADD_FAILURE();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.os_code(), EISDIR);
    EXPECT_EQ(lines.line(), 1u);  // the line being read
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  LineReader closed(fds[0]);
  KeyLines none(closed);
  EXPECT_EQ(none.next(key), Got::End);
  EXPECT_EQ(none.line(), 0u);
}

// Input read once: what is read ahead is cut into the same lines a fresh
// reader cuts, whatever the limit and the read size, and the copy of the
// rest is the input byte for byte (up to a line past its limit).
TEST(LineReader, ReadAheadAndTheCopyOfTheRest) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "key-" + std::to_string(i) + (i % 7 == 0 ? "\r\n\n" : "\n");
  content += "\xc3\xa9t\xc3\xa9";  // a last line without a feed
  const std::string path = dir / "in";
  {
    File f = create_new(path);
    f.write_all(content);
  }
  const Read fresh = read_all(path, LineReader::CAPACITY);
  for (std::size_t capacity : {std::size_t{3}, std::size_t{64}, LineReader::CAPACITY}) {
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{content.size()},
                                std::uint64_t{content.size() + 1}}) {
      SCOPED_TRACE(std::to_string(capacity) + " " + std::to_string(limit));
      {
        const File file = output::Input(path).take();
        LineReader reader(file.fd(), capacity);
        EXPECT_EQ(reader.read_ahead(limit), limit > content.size());
        KeyLines lines(reader);
        Read r;
        std::string_view key;
        while ((r.last = lines.next(key)) == Got::Key) r.keys.emplace_back(key);
        r.line = lines.line();
        r.empty = lines.empty_lines();
        EXPECT_EQ(r, fresh);
      }
      const File file = output::Input(path).take();
      LineReader reader(file.fd(), capacity);
      reader.read_ahead(limit);
      std::string copy;
      reader.copy_rest([&](std::string_view bytes) { copy += bytes; }, UINT64_MAX);
      EXPECT_EQ(copy, content);
      std::string_view line;
      bool checked;
      EXPECT_FALSE(reader.next_line(line, checked));
    }
  }
  // A copy ends past the first line longer than its limit: enough of it
  // for a reader to refuse it by its line.
  const std::string lines = "a\nbb\n" + std::string(5000, 'x') + "\nc\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  LineReader reader(fds[0], 16);
  std::string copy;
  reader.copy_rest([&](std::string_view bytes) { copy += bytes; }, 100);
  EXPECT_GT(copy.size(), 5u + 100u);
  EXPECT_EQ(copy.compare(0, copy.size(), lines, 0, copy.size()), 0);
  EXPECT_LT(copy.size(), lines.size());
  close(fds[0]);
  close(fds[1]);
}

// The end met while reading ahead is handed out once: input that comes
// later (a terminal's next line, a file that grew) is the next reader's.
TEST(LineReader, TheEndMetAheadIsHandedOutOnce) {
  TempDir dir;
  File file = create_new(dir / "in");
  file.write_all(std::string_view("a\n"));
  const File in = output::Input(dir / "in").take();
  LineReader reader(in.fd());
  EXPECT_TRUE(reader.read_ahead(100));
  std::string_view key;
  {
    KeyLines lines(reader);
    ASSERT_EQ(lines.next(key), Got::Key);
    EXPECT_EQ(key, "a");
    EXPECT_EQ(lines.next(key), Got::End);
  }
  file.write_all(std::string_view("b\n"));
  KeyLines later(reader);
  ASSERT_EQ(later.next(key), Got::Key);
  EXPECT_EQ(key, "b");
  EXPECT_EQ(later.next(key), Got::End);
}

// A read that fails while reading ahead fails where the lines reach it.
TEST(LineReader, AFailedReadAheadNamesItsLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(write(fds[1], "a\nb\nc", 5), 5);
  LineReader reader(fds[0], 4);
  EXPECT_TRUE(reader.read_ahead(1000));  // the pipe would block: a failure, kept
  KeyLines lines(reader);
  std::string_view key;
  ASSERT_EQ(lines.next(key), Got::Key);
  ASSERT_EQ(lines.next(key), Got::Key);
  EXPECT_EQ(key, "b");
  try {
    lines.next(key);
    ADD_FAILURE();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.os_code(), EAGAIN);
    EXPECT_EQ(lines.line(), 3u);
  }
  close(fds[0]);
  close(fds[1]);
}

// The watch over bytes that arrive in pieces: a character cut anywhere
// waits for its end, a bad sequence or a line past the limit is bad however
// the bytes are cut.
TEST(LineWatch, CutAnywhere) {
  const struct {
    std::string bytes;
    std::uint64_t limit;
    bool good;
  } cases[] = {
      {"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\n\xf4\x8f\xbf\xbf\n", 100, true},
      {"ab\xe2\x82", 100, true},            // the end may still come
      {"\xe2\x82\nx\n", 100, false},        // cut short by a line feed
      {"\xed\xa0\x80\n", 100, false},       // a surrogate
      {"\xf4\x90\x80\x80\n", 100, false},   // past U+10FFFF
      {"\xc0\xaf\n", 100, false},           // overlong
      {"ab\x80\n", 100, false},             // a lone continuation byte
      {"abc\nde\n\xc3\xa9\n", 3, true},
      {"abc\r\n", 3, false},
      {"a\nbcdef\ng\n", 3, false},          // a line inside the bytes
      {"ab\ncdef", 3, false},               // the last line, unended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      LineWatch watch(c.limit);
      watch.feed(c.bytes.data(), cut);
      watch.feed(c.bytes.data() + cut, c.bytes.size() - cut);
      EXPECT_EQ(watch.bad(), !c.good) << cut;
    }
    LineWatch bytewise(c.limit);
    for (const char b : c.bytes) bytewise.feed(&b, 1);
    EXPECT_EQ(bytewise.bad(), !c.good);
  }
}

// Reading ahead and copying stop at the first line a reader refuses: the
// input past it is not read (the file's offset says what was).
TEST(LineReader, ReadingAheadAndCopyingStopAtARefusedLine) {
  TempDir dir;
  const std::string rest(16 << 20, 'k');
  for (const std::string& head : {std::string("a\n\xff\n"), "a\n" + std::string(200, 'x') + "\n"}) {
    const std::string path = dir / "in";
    {
      File f = create_new(path);
      f.write_all(head + rest);
    }
    {
      const File file = output::Input(path).take();
      LineReader reader(file.fd());
      EXPECT_TRUE(reader.read_ahead(UINT64_MAX, 100));
      EXPECT_LT(::lseek(file.fd(), 0, SEEK_CUR), 8 << 20);
      KeyLines lines(reader, 100);
      std::string_view key;
      EXPECT_EQ(lines.next(key), Got::Key);
      EXPECT_NE(lines.next(key), Got::Key);
      EXPECT_EQ(lines.line(), 2u);
    }
    const File file = output::Input(path).take();
    LineReader reader(file.fd());
    std::string copy;
    reader.copy_rest([&](std::string_view bytes) { copy += bytes; }, 100);
    EXPECT_EQ(copy.compare(0, head.size(), head), 0);
    EXPECT_LT(copy.size(), 4u << 20);
    EXPECT_LT(::lseek(file.fd(), 0, SEEK_CUR), 4 << 20);
    ::unlink(path.c_str());
  }
}

// A line that never ends on input that never blocks: the stop is asked as
// the bytes are read, not only when a read is interrupted.
TEST(LineReader, AnEndlessLineAsksItsStopAsItIsRead) {
  const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, 64 << 10);
  int asked = 0;
  reader.stop_on([&] { return ++asked == 10; });
  std::string_view line;
  bool checked;
  try {
    reader.next_line(line, checked, 64 << 20);  // past 64 MiB it would hand the line out cut
    ADD_FAILURE() << line.size();
  } catch (const IndexError& e) {
    EXPECT_EQ(e.io_kind_value(), IoKind::Interrupted);
  }
  EXPECT_EQ(asked, 10);
  ::close(fd);
}

}  // namespace
