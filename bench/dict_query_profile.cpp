// Dictionary queries one at a time, made to be counted by callgrind or timed
// in fresh processes, by hand:
//   dict_query_profile make SOURCE BLOCK OUT
//     builds the dictionary of SOURCE's distinct keys at BLOCK and writes
//     OUT.blob and the queries: OUT.id (half keys, half misses near keys),
//     OUT.lower_bound (keys cut short and given another last byte) and
//     OUT.prefix (keys cut short), one a line. SOURCE is a file of keys, one
//     a line (wamerican-huge's list gives a "BDX3", wbulgarian's a "BDX4"),
//     "random:N" (N seeded keys of 8 to 40 ASCII bytes) or "cyrillic:N" (N
//     seeded keys of 3 to 16 Cyrillic letters and spaces).
//   dict_query_profile run OUT OP ROUTED [LIMIT] [ROUNDS]
//     loads OUT.blob (verified), asks OP (id, lower_bound or prefix) of every
//     query once to warm what the searches derive, asks route_microblocks
//     when ROUTED is 1, then asks the first LIMIT queries (default all)
//     ROUNDS times (default 1) inside `measured`, and prints the process CPU
//     time of each round a query. Instructions a query:
//       valgrind --tool=callgrind --collect-atstart=no
//         --toggle-collect='*measured*' dict_query_profile run OUT id 0 50000
//     (one command; Collected / 50000). Another build's binary run on the same OUT gives
//     the before/after on the same blob and queries.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dict_index/layout.hpp"

using namespace quorvale;

namespace {

std::vector<std::string> load_keys(const std::string& source) {
  std::vector<std::string> keys;
  std::mt19937_64 rng(20261216);
  if (source.rfind("random:", 0) == 0) {
    const std::size_t n = std::strtoull(source.c_str() + 7, nullptr, 10);
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-_./";
    while (keys.size() < n) {
      std::string k(8 + rng() % 33, ' ');
      for (char& c : k) c = alphabet[rng() % (sizeof alphabet - 1)];
      keys.push_back(std::move(k));
    }
  } else if (source.rfind("cyrillic:", 0) == 0) {
    const std::size_t n = std::strtoull(source.c_str() + 9, nullptr, 10);
    // а..я (U+0430..U+044F), ё and a space.
    std::vector<std::string> letters;
    for (unsigned c = 0x430; c <= 0x44F; ++c) {
      letters.push_back({static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))});
    }
    letters.push_back("\xD1\x91");
    letters.push_back(" ");
    while (keys.size() < n) {
      std::string k;
      for (std::size_t len = 3 + rng() % 14; len > 0; --len) k += letters[rng() % letters.size()];
      keys.push_back(std::move(k));
    }
  } else {
    std::ifstream in(source, std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) keys.push_back(line);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& l : lines) out << l << '\n';
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int make(const std::string& source, unsigned block, const std::string& out) {
  const std::vector<std::string> keys = load_keys(source);
  const dict_index::Layout d = dict_index::Layout::build_with_block(std::span<const std::string>(keys), block, BuildContext::unstoppable());
  const std::vector<unsigned char> blob = d.to_bytes();
  std::ofstream(out + ".blob", std::ios::binary).write(reinterpret_cast<const char*>(blob.data()),
                                                       static_cast<std::streamsize>(blob.size()));
  std::mt19937_64 rng(7);
  const std::size_t half = std::min<std::size_t>(250'000, keys.size());
  std::vector<std::string> id, lower, prefix;
  for (std::size_t i = 0; i < half; ++i) id.push_back(keys[rng() % keys.size()]);
  while (id.size() < 2 * half) {
    std::string k = keys[rng() % keys.size()];
    if (rng() & 1) {
      k.push_back('q');
    } else {
      k.back() = static_cast<char>(k.back() + 1);
    }
    if (!std::binary_search(keys.begin(), keys.end(), k) && k.find('\n') == std::string::npos) id.push_back(std::move(k));
  }
  std::shuffle(id.begin(), id.end(), rng);
  while (lower.size() < 2 * half) {
    std::string k = keys[rng() % keys.size()];
    k.resize(1 + rng() % k.size());
    k.back() = static_cast<char>(k.back() + (rng() % 3) - 1);
    if (k.find('\n') == std::string::npos) lower.push_back(std::move(k));
  }
  while (prefix.size() < 2 * half) {
    std::string k = keys[rng() % keys.size()];
    k.resize(1 + rng() % k.size());
    prefix.push_back(std::move(k));
  }
  write_lines(out + ".id", id);
  write_lines(out + ".lower_bound", lower);
  write_lines(out + ".prefix", prefix);
  std::printf("%s: %zu keys at block %u, %s, %zu bytes\n", source.c_str(), keys.size(), block,
              d.chars ? "BDX4" : "BDX3", blob.size());
  return 0;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::uint64_t ask(const dict_index::Layout& d, int op, std::string_view q) {
  if (op == 0) {
    const dict_index::Search s = d.locate_query(q);
    return s.found ? s.rank : 0;
  }
  if (op == 1) return d.locate_query(q).rank;
  const auto [lo, hi] = d.prefix_id_range(dict_index::ByteSpan(reinterpret_cast<const unsigned char*>(q.data()), q.size()));
  return lo + hi;
}

__attribute__((noinline)) std::uint64_t measured(const dict_index::Layout& d, int op,
                                                 const std::vector<std::string_view>& qs) {
  std::uint64_t sink = 0;
  for (const std::string_view q : qs) sink += ask(d, op, q);
  return sink;
}

int run(const std::string& out, const std::string& op_name, bool routed, std::size_t limit, int rounds) {
  const int op = op_name == "id" ? 0 : op_name == "lower_bound" ? 1 : op_name == "prefix" ? 2 : -1;
  if (op < 0) {
    std::fprintf(stderr, "unknown query %s\n", op_name.c_str());
    return 2;
  }
  std::ifstream in(out + ".blob", std::ios::binary);
  const std::vector<unsigned char> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const dict_index::Layout d = dict_index::Layout::from_bytes(blob, no_pause);
  const std::vector<std::string> lines = read_lines(out + "." + op_name);
  std::vector<std::string_view> qs(lines.begin(), lines.end());
  std::uint64_t sink = 0;
  for (const std::string_view q : qs) sink += ask(d, op, q);
  if (routed) sink += d.route_microblocks().size();
  if (limit < qs.size()) qs.resize(limit);
  for (int r = 0; r < rounds; ++r) {
    const double t0 = cpu_seconds();
    sink += measured(d, op, qs);
    std::printf("%.2f ns\n", (cpu_seconds() - t0) / static_cast<double>(qs.size()) * 1e9);
  }
  std::fprintf(stderr, "queries %zu sink %llu\n", qs.size(), static_cast<unsigned long long>(sink));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "make") == 0)
    return make(argv[2], static_cast<unsigned>(std::atoi(argv[3])), argv[4]);
  if (argc >= 5 && std::strcmp(argv[1], "run") == 0)
    return run(argv[2], argv[3], std::atoi(argv[4]) != 0, argc > 5 ? std::strtoull(argv[5], nullptr, 10) : SIZE_MAX,
               argc > 6 ? std::atoi(argv[6]) : 1);
  std::fprintf(stderr,
               "usage: dict_query_profile make SOURCE BLOCK OUT\n"
               "       dict_query_profile run OUT id|lower_bound|prefix ROUTED [LIMIT] [ROUNDS]\n");
  return 2;
}
