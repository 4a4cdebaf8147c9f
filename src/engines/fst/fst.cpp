/*
 * Opens an FST map over borrowed bytes by reading only the fixed header and footer, checks its
 * stored checksum on request, and looks keys up exactly. open fills every field that verify and
 * get read later, so it must come first. get adds up the outputs of the transitions along the key,
 * then adds the final output of the node it reaches.
 */
#include "fst/fst.hpp"

#include <algorithm>
#include <cstdio>

#include "fst/crc32c.hpp"

namespace quorvale::fst {
namespace {

std::uint64_t load_u64(const unsigned char* p) noexcept { return read_le(p, 8); }

// Output longer than the 128-byte buffer is cut short by snprintf.
std::string sized(const char* fmt, unsigned long long a, unsigned long long b = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

}  // namespace

Fst Fst::open(std::shared_ptr<const void> owner, std::span<const unsigned char> bytes) {
  if (bytes.size() < kMinLength)
    throw Error(Error::Kind::Fst, sized("fst too short: %llu bytes, need at least %llu", bytes.size(), kMinLength));
  const unsigned char* b = bytes.data();
  const std::uint64_t version = load_u64(b);
  if (version < 1 || version > kVersion)
    throw Error(Error::Kind::Fst, sized("unsupported fst version %llu (expected 1 to %llu)", version, kVersion));
  // In version 3 the footer lies before the 4-byte checksum: for a 36-byte FST, end is 32, the key
  // count is at 16, the root at 24 and the checksum at 32.
  const std::size_t end = version >= 3 ? bytes.size() - 4 : bytes.size();
  Fst f;
  f.version_ = version;
  f.type_ = load_u64(b + 8);
  f.len_ = load_u64(b + end - 16);
  f.root_ = load_u64(b + end - 8);
  if (version >= 3) f.checksum_ = static_cast<std::uint32_t>(read_le(b + end, 4));
  // A 36-byte version-3 FST has no node bytes between header and footer, so only there may the
  // root be address 0.
  if (f.root_ == 0 && !(version == 3 && bytes.size() == kMinLength))
    throw Error(Error::Kind::Fst, sized("fst root address 0 in a %llu-byte fst of version %llu", bytes.size(), version));
  f.owner_ = std::move(owner);
  f.bytes_ = bytes;
  return f;
}

void Fst::verify(const Pause& pause) const {
  if (!checksum_) throw Error(Error::Kind::Fst, "fst checksum missing");
  // A stretch is about a millisecond of checksumming.
  constexpr std::size_t STRETCH = std::size_t{1} << 20;
  // The 4 checksum bytes are left out, as a checksum exists only from version 3.
  const std::span<const unsigned char> all = bytes_.first(bytes_.size() - 4);
  std::uint32_t state = 0xFFFFFFFFu;
  for (std::size_t at = 0; at < all.size(); at += STRETCH) {
    // The first stretch runs without a pause, and each later one starts with one.
    if (at > 0) take_pause(pause);
    state = crc32c_update_hw(state, all.subspan(at, std::min(STRETCH, all.size() - at)));
  }
  const std::uint32_t got = mask_crc(~state);
  if (got != *checksum_)
    throw Error(Error::Kind::Fst, sized("fst checksum mismatch: expected %llu, got %llu", *checksum_, got));
}

std::optional<std::uint64_t> Fst::get(std::span<const unsigned char> key) const {
  Node node = root();
  std::uint64_t out = 0;
  for (unsigned char b : key) {
    auto i = node.find_input(b);
    if (!i) return std::nullopt;
    out += node.output(*i);
    node = this->node(node.target(*i));
  }
  // An empty key reaches the root, so its value is the root's final output.
  if (!node.is_final()) return std::nullopt;
  return out + node.final_output();
}

}  // namespace quorvale::fst
