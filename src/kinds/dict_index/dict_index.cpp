// DictIndex over its layout: every call handed to the layout it holds.
#include "dict_index/dict_index.hpp"

#include "dict_index/internal.hpp"
#include "dict_index/layout.hpp"

namespace quorvale {

namespace dict_index {
// Dereferences the held layout without a check, so the index must not be one that was moved from,
// since a moved-from unique_ptr is null.
const Layout& layout_of(const DictIndex& index) noexcept { return *index.layout_; }
}  // namespace dict_index

using dict_index::Layout;

// The layout is moved onto the heap, so it keeps its address when the DictIndex itself moves, and
// the header can leave Layout an incomplete type.
DictIndex::DictIndex(Layout&& layout) : layout_(std::make_unique<Layout>(std::move(layout))) {}
// The move operations and the destructor are defaulted here rather than in the header because
// unique_ptr<Layout> needs Layout complete wherever it is moved or destroyed.
DictIndex::DictIndex(DictIndex&&) noexcept = default;
DictIndex& DictIndex::operator=(DictIndex&&) noexcept = default;
DictIndex::~DictIndex() = default;

DictIndex DictIndex::build_with_block(std::vector<dict_index::Key> keys, std::uint64_t block,
                                      const BuildContext& context) {
  return DictIndex(Layout::build_with_block(std::move(keys), block, context));
}
DictIndex DictIndex::build_with_block(std::span<const std::string> keys, std::uint64_t block,
                                      const BuildContext& context) {
  return DictIndex(Layout::build_with_block(keys, block, context));
}
// Returns the layout build's distinct key count unchanged; nothing is loaded, so a DictIndex must
// come from a later load of the output.
std::uint64_t DictIndex::build_to_file_runs(KeySource& keys, const std::string& path,
                                            std::uint64_t block, const BuildContext& context,
                                            std::size_t budget) {
  return Layout::build_to_file_runs(keys, path, block, context, budget);
}
std::uint64_t DictIndex::build_to_file_runs(KeySource& keys, output::Output& out, std::uint64_t block,
                                            const BuildContext& context, std::size_t budget) {
  return Layout::build_to_file_runs(keys, out, block, context, budget);
}

// The bytes are moved into the layout, which keeps views of them, so they live as long as the
// index.
DictIndex DictIndex::from_shared(blob::SharedBytes bytes, bool verify, const Pause& pause) {
  return DictIndex(Layout::from_shared(std::move(bytes), verify, pause));
}
void DictIndex::write_to(const std::function<void(std::span<const unsigned char>)>& write,
                         const StopProbe& stop) const {
  layout_->write_to(write, stop);
}
std::uint64_t DictIndex::serialized_len() const noexcept { return layout_->serialized_len(); }
void DictIndex::check_counts(Pacer& meter) const { layout_->check_counts(meter); }
dict_index::Sections DictIndex::sections() const noexcept { return layout_->sections(); }

// The key count n: valid ids run from 0 to n - 1.
std::uint64_t DictIndex::len() const noexcept { return layout_->n; }
std::uint64_t DictIndex::block() const noexcept { return layout_->block; }

std::optional<std::string> DictIndex::key(std::uint64_t id) const { return layout_->key(id); }
// locate_query's rank counts the keys below the query, and it is the query's id only when found.
// With keys {"a","c"}, "b" gives rank 1 and not found, so nothing; "c" gives rank 1 and found, so
// id 1.
std::optional<std::uint64_t> DictIndex::id(std::string_view key) const {
  const dict_index::Search s = layout_->locate_query(key);
  if (!s.found) return std::nullopt;
  return s.rank;
}
std::vector<std::optional<std::string>> DictIndex::keys_of(std::span<const std::uint64_t> ids) const {
  return layout_->keys_of(ids);
}
dict_index::Search DictIndex::locate_query(std::string_view query) const { return layout_->locate_query(query); }
std::pair<std::uint64_t, std::uint64_t> DictIndex::prefix_id_range(std::string_view prefix) const {
  return layout_->prefix_id_range(prefix);
}
// Goes through the member locate_query with `pause`, which hands the query to the layout as bytes.
std::optional<std::uint64_t> DictIndex::id(std::string_view key, const Pause& pause) const {
  const dict_index::Search s = locate_query(key, pause);
  if (!s.found) return std::nullopt;
  return s.rank;
}
dict_index::Search DictIndex::locate_query(std::string_view query, const Pause& pause) const {
  return layout_->locate_query(dict_index::bytes_of(query), pause);
}
std::pair<std::uint64_t, std::uint64_t> DictIndex::prefix_id_range(std::string_view prefix, const Pause& pause) const {
  return layout_->prefix_id_range(dict_index::bytes_of(prefix), pause);
}
std::vector<dict_index::PrefixMatch> DictIndex::common_prefix(std::string_view query) const {
  // false asks the layout for every matching prefix, shortest first.
  return layout_->prefixes(query, false);
}
std::optional<dict_index::PrefixMatch> DictIndex::longest_prefix(std::string_view query) const {
  // true asks for the longest match, read as the first element; an empty result means no prefix of
  // the query is a key.
  const std::vector<dict_index::PrefixMatch> found = layout_->prefixes(query, true);
  if (found.empty()) return std::nullopt;
  return found[0];
}
std::vector<dict_index::PrefixMatch> DictIndex::common_prefix(std::string_view query, const Pause& pause) const {
  return layout_->prefixes(query, false, pause);
}
std::optional<dict_index::PrefixMatch> DictIndex::longest_prefix(std::string_view query, const Pause& pause) const {
  const std::vector<dict_index::PrefixMatch> found = layout_->prefixes(query, true, pause);
  if (found.empty()) return std::nullopt;
  return found[0];
}

std::vector<std::optional<std::uint64_t>> DictIndex::ids_of(std::span<const std::string_view> keys,
                                                            const Pause& pause) const {
  return layout_->ids_of(keys, pause);
}
// `out` must have room for keys.size() ids, because key i's answer is written to out[i].
void DictIndex::ids_into(std::span<const std::string_view> keys, std::uint64_t* out, const Pause& pause) const {
  layout_->ids_into(keys, out, pause);
}
std::vector<std::uint64_t> DictIndex::arrow_ids(std::span<const arrow::Utf8Chunk> chunks,
                                                const Pause& pause) const {
  return layout_->arrow_ids(chunks, pause);
}
// The span views storage the layout holds, so it stays valid only while this index lives.
std::span<const std::uint64_t> DictIndex::route_microblocks() const { return layout_->route_microblocks(); }

DictIndex::Iter::Iter(std::unique_ptr<dict_index::Cursor> cursor) : cursor_(std::move(cursor)) {}
DictIndex::Iter::Iter(Iter&&) noexcept = default;
DictIndex::Iter& DictIndex::Iter::operator=(Iter&&) noexcept = default;
DictIndex::Iter::~Iter() = default;
// The cursor is reached only through this pointer, which lets Iter be moved while Cursor stays
// incomplete outside the dictionary's own files.
bool DictIndex::Iter::next(std::string& text, std::uint64_t& id) { return cursor_->it.next(text, id); }
bool DictIndex::Iter::next_bytes(std::string& bytes, std::uint64_t& id) { return cursor_->it.next_bytes(bytes, id); }
DictIndex::Iter DictIndex::iter_from(std::uint64_t start) const {
  // The layout's iterator is wrapped in a heap Cursor, so the iterator's type stays out of the
  // public header.
  return Iter(std::make_unique<dict_index::Cursor>(dict_index::Cursor{layout_->iter_from(start)}));
}

DictIndex::RangeIter::RangeIter(std::unique_ptr<dict_index::RangeCursor> cursor) : cursor_(std::move(cursor)) {}
DictIndex::RangeIter::RangeIter(RangeIter&&) noexcept = default;
DictIndex::RangeIter& DictIndex::RangeIter::operator=(RangeIter&&) noexcept = default;
DictIndex::RangeIter::~RangeIter() = default;
bool DictIndex::RangeIter::next(std::string& text, std::uint64_t& id) { return cursor_->it.next(text, id); }
// lo is inclusive and hi exclusive, both compared bytewise, as the header states.
DictIndex::RangeIter DictIndex::range_iter(std::string_view lo, std::string_view hi) const {
  return RangeIter(std::make_unique<dict_index::RangeCursor>(dict_index::RangeCursor{layout_->range_iter(lo, hi)}));
}

}  // namespace quorvale
