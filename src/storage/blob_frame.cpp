/*
 * Checks and seals the framing a Frame describes: four-byte magic, a 32-bit header checksum in the
 * header's last four bytes, and a 64-bit payload checksum stored at payload_at. The payload begins
 * after the header, plus a skipped length read from the header when skip_at is nonzero. open
 * refuses in a fixed order: retired magics, then a short or foreign header, then the header sum,
 * then the payload. Sealing stores the payload sum before the header sum, so the header sum covers
 * the header as finally written.
 */
#include "blob_frame.hpp"

#include <algorithm>
#include <cstring>

namespace quorvale::blob {

namespace {

// The payload bytes checksummed between two pauses.
constexpr std::size_t PAUSE_CHUNK = std::size_t{16} << 20;

[[noreturn]] void refuse(const char* message) { throw IndexError::format(message); }

// Only four bytes are compared, so every magic must hold at least four.
bool starts_with(std::span<const unsigned char> blob, std::string_view magic) noexcept {
  return blob.size() >= 4 && std::memcmp(blob.data(), magic.data(), 4) == 0;
}

}  // namespace

bool Frame::has_magic(std::span<const unsigned char> blob) const noexcept {
  return starts_with(blob, magic) || (!also.empty() && starts_with(blob, also));
}

void Frame::open(std::span<const unsigned char> blob, bool verify, const Pause& pause) const {
  // Retired magics come before the header-length check, so a short blob of an old format still
  // gets its own message.
  if (blob.size() < 4) refuse(bad_magic);
  for (const Retired& r : retired)
    if (starts_with(blob, r.magic)) refuse(r.message);
  if (blob.size() < header_len || !has_magic(blob)) refuse(bad_magic);
  if (header_sum) check_header(blob.first(header_len));
  if (verify && payload == PayloadCheck::First) check_payload(blob, pause);
}

void Frame::check_header(std::span<const unsigned char> header) const {
  const std::size_t at = header.size() - 4;
  // The header sum is the low 32 bits of header_hash over every header byte before the last four.
  if (header_checksum(header.first(at)) != load_le32(header.data() + at)) refuse(header_mismatch);
}

std::optional<std::size_t> Frame::payload_from(std::span<const unsigned char> blob) const noexcept {
  if (blob.size() < header_len) return std::nullopt;
  if (skip_at == 0) return header_len;
  const std::uint64_t skipped = load_le64(blob.data() + skip_at);
  // Comparing against the room after the header, rather than adding first, cannot overflow: with
  // blob 100 and header 32, skipped 68 gives 100 (an empty payload), while 69 gives nullopt.
  if (skipped > blob.size() - header_len) return std::nullopt;
  return header_len + static_cast<std::size_t>(skipped);
}

void Frame::check_payload(std::span<const unsigned char> blob, const Pause& pause) const {
  const std::optional<std::size_t> from = payload_from(blob);
  if (!from) panic("a payload checked lies inside its blob");
  const std::span<const unsigned char> payload_bytes = blob.subspan(*from);
  std::uint64_t sum;
  // Both paths give the same sum, since BlockHasher's result does not depend on how its input is
  // split.
  if (!pause) {
    sum = hash_block(payload_bytes);
  } else {
    BlockHasher hasher;
    for (std::size_t at = 0; at < payload_bytes.size(); at += PAUSE_CHUNK) {
      // Pauses fall only between chunks, so a payload of at most 16 MiB never pauses.
      if (at > 0) take_pause(pause);
      hasher.update(payload_bytes.subspan(at, std::min(PAUSE_CHUNK, payload_bytes.size() - at)));
    }
    sum = hasher.finish();
  }
  if (sum != load_le64(blob.data() + payload_at)) refuse(payload_mismatch);
}

void Frame::seal(std::span<unsigned char> header, std::uint64_t payload_checksum) const noexcept {
  if (payload != PayloadCheck::None) store_le64(header.data() + payload_at, payload_checksum);
  seal_header(header);
}

void Frame::seal_header(std::span<unsigned char> header) const noexcept {
  if (!header_sum) return;
  const std::size_t at = header.size() - 4;
  store_le32(header.data() + at, header_checksum(header.first(at)));
}

bool Frame::seal_blob(std::span<unsigned char> blob) const noexcept {
  if (blob.size() < header_len) return false;
  const std::span<unsigned char> header = blob.first(header_len);
  const std::optional<std::size_t> from = payload_from(blob);
  if (from && payload != PayloadCheck::None) store_le64(header.data() + payload_at, hash_block(blob.subspan(*from)));
  seal_header(header);
  // When the skipped length overruns the blob, the header is still sealed, its payload sum is left
  // as it was, and false is returned.
  return from.has_value();
}

bool Frame::seal_blob(std::span<unsigned char> blob, const Pause& pause) const {
  if (blob.size() < header_len) return false;
  const std::span<unsigned char> header = blob.first(header_len);
  const std::optional<std::size_t> from = payload_from(blob);
  if (from && payload != PayloadCheck::None) {
    const std::span<const unsigned char> payload_bytes = blob.subspan(*from);
    BlockHasher hasher;
    for (std::size_t at = 0; at < payload_bytes.size(); at += PAUSE_CHUNK) {
      if (at > 0) take_pause(pause);
      hasher.update(payload_bytes.subspan(at, std::min(PAUSE_CHUNK, payload_bytes.size() - at)));
    }
    store_le64(header.data() + payload_at, hasher.finish());
  }
  seal_header(header);
  return from.has_value();
}

}  // namespace quorvale::blob
