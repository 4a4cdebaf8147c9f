// The Python class DoubleArrayIndex over the core double-array index.
#include "py_double_array.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "double_array.hpp"
#include "classes.hpp"
#include "frame.hpp"
#include "index_methods.hpp"
#include "key_source.hpp"
#include "keys.hpp"
#include "matches.hpp"

namespace quorvale::python {

namespace {

using Core = DoubleArrayIndex;

// Fewer forms than the other index classes: no id attributes, no byte,
// Arrow or buffer batches, no verified map.
struct Kind : KindBase<DoubleArrayIndex, std::uint32_t> {
  static constexpr bool id_attributes = false;
  static PyObject* type() { return double_array_index_type(); }
  // The core's optional id is passed through unchanged, so an absent key stays nullopt.
  static std::optional<Id> find(const Core& c, std::string_view key) { return c.id(key); }
  template <class KeyAt>
  static void lookup(const Core& c, std::size_t count, KeyAt&& key_at, Id* out) {
    // Batched lookup: out must have room for count entries. Slot i always answers key_at(i), with
    // MISSING where the key is absent rather than stopping early. A count of 0 touches nothing.
    for (std::size_t i = 0; i < count; ++i) out[i] = c.id(key_at(i)).value_or(MISSING);
  }
  // A fresh vector is made per query, filled by the core in the order it reports matches.
  static std::vector<PrefixMatch> common_prefix(const Core& c, std::string_view query) {
    std::vector<PrefixMatch> out;
    c.common_prefix(query, out);
    return out;
  }
  static std::optional<PrefixMatch> longest_prefix(const Core& c, std::string_view query) {
    return c.longest_prefix(query);
  }
  // The pause is handed through to the core's scan of the text, and the matches are gathered into
  // a new vector.
  static std::vector<Occurrence> occurrences(const Core& c, std::string_view text, const Pause& pause) {
    std::vector<Occurrence> out;
    c.occurrences(text, out, pause);
    return out;
  }
};
using M = Methods<Kind>;

// The slot in which make_index_type keeps this class's type object; double_array_index_type, and
// through it Kind::type, reads from it.
TypeCell cell;

// ---- construction ----

// Whether a str can be read as UTF-8: it holds no lone surrogate. Read in
// place, so that no UTF-8 copy is made of it.
bool encodable(PyObject* s) {
  // A one-byte str holds only code points up to U+00FF, so it cannot contain a surrogate and is
  // accepted without scanning.
  const int kind = PyUnicode_KIND(s);
  if (kind == PyUnicode_1BYTE_KIND) return true;
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // U+D800 to U+DFFF is the surrogate range, which UTF-8 cannot encode.
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  // Reached also for the empty str, which has nothing to scan.
  return true;
}

// A set, a dict or a dict's keys holds distinct items: when more of them
// than ids can name are all plain str (whose equality is their text's), they
// are that many distinct keys, too many whatever they spell. Refused before
// any key is collected. An item the collection would refuse is refused as it
// would be, by the collector's own check, in iteration order; a str subclass
// leaves the count to the build.
void refuse_known_too_many(PyObject* items) {
  // Only these exact containers are known to hold distinct items. A list or a subclass of set or
  // dict may repeat keys or redefine equality, so it returns here and the build counts its keys.
  if (!PySet_CheckExact(items) && !PyFrozenSet_CheckExact(items) && !PyDict_CheckExact(items) &&
      !PyDictKeys_Check(items))
    return;
  // A negative size means a Python error is already set, and it is raised as such.
  const Py_ssize_t len = PyObject_Size(items);
  if (len < 0) throw_error_set();
  // At or under MAX_KEYS nothing is refused here, so the scan below runs only for oversized
  // inputs.
  if (static_cast<std::uint64_t>(len) <= double_array::MAX_KEYS) return;
  Ref it = Ref::check(PyObject_GetIter(items));
  // PyIter_Next returns null both at the end and on an error, so the loop's end is checked with
  // PyErr_Occurred below.
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item(raw);
    // The surrogate test comes first, so a str that cannot be read as UTF-8 falls through to
    // str_view's refusal, like any item that is not a str.
    const bool text = PyUnicode_Check(item.get()) && encodable(item.get());
    if (text && PyUnicode_CheckExact(item.get())) continue;
    // A str subclass may define its own equality, so distinctness is no longer proven. The count
    // is left to the build.
    if (text) return;
    str_view(item.get());  // raises: not a str, or not UTF-8
  }
  // An error raised by the iterator itself is reported in place of the too-many-keys error.
  if (PyErr_Occurred()) throw_error_set();
  // Every item was an exact, encodable str, so there are more than MAX_KEYS distinct keys, and the
  // call fails before any key is collected.
  throw IndexError::format(double_array::MSG_TOO_MANY_KEYS);
}

// Steps run in order: read the single items argument, refuse a provably oversized input, collect
// the keys, build, then wrap the built index.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static const char* const names[] = {"items"};
    static const Params p = params("DoubleArrayIndex.__new__", names, 1, 1);
    PyObject* a[1];
    Ref held = read_args_tuple(p, args, kwargs, a);
    // Done before collect_strs, so an oversized set or dict is refused without collecting any key.
    refuse_known_too_many(a[0]);
    BorrowedKeys keys = collect_strs(a[0]);
    // Whether the build is run watched is decided from the collected keys. The stop probe is
    // passed into the build through its context.
    Core index = build_watched(worth_watching(keys.views()),
                               [&](const StopProbe& stop) { return Core::build(keys.views(), BuildContext(stop, on_this_thread)); });
    // The collected keys are let go as soon as the build has finished reading them, before the
    // Python instance is made.
    keys.clear();
    // The instance is made with the type __new__ received.
    return M::instance(type, std::move(index));
  });
}

PyMethodDef* methods = method_table({
    {
        method("is_empty", M::is_empty, "is_empty($self)\n--\n\n"),
        method("id", M::id, "id($self, key)\n--\n\nId of `key`, or `None` if absent."),
        method("contains", M::contains, "contains($self, key)\n--\n\nWhether `key` is present."),
        method("get", M::get, "get($self, key, default=None)\n--\n\nDense id of `key`, or `default` (`None` unless given)."),
        method("ids_of", M::ids_of,
               "ids_of($self, keys)\n--\n\nBatched `id`: one call for many keys, aligned with `keys`, `None` where a "
               "key is absent."),
        method("common_prefix", M::common_prefix,
               "common_prefix($self, query)\n--\n\nEvery key that is a **prefix of `query`**, shortest first. This is "
               "the dictionary-matching\nquery: given a vocabulary and a position in a sentence, it returns the entries "
               "that start\nthere. The empty key, if the index holds it, is a prefix of everything and comes first."),
        method("occurrences", M::occurrences,
               "occurrences($self, text)\n--\n\nEvery key that occurs in `text`, as `(start, end, id)` with "
               "`text[start:end]` the key:\nstarts ascending, and within a start shortest first. The whole-text form of "
               "`common_prefix`\nthat a dictionary segmenter runs at every character, in one call a text rather than "
               "one a\ncharacter, which is where a loop over characters spends its time. Offsets count characters,\nas "
               "a `str` is indexed; the empty key, if the index holds it, is not reported."),
        method("longest_prefix", M::longest_prefix,
               "longest_prefix($self, query)\n--\n\nThe longest key that is a prefix of `query`, or `None` -- the "
               "match a longest-match\ntokeniser takes. See `common_prefix`."),
        method("to_bytes", M::to_bytes, "to_bytes($self)\n--\n\nSerialise to a `bytes` blob."),
        method("serialized_len", M::serialized_len,
               "serialized_len($self)\n--\n\nLength of the `to_bytes` blob in bytes, without producing it."),
        method("__reduce__", M::reduce,
               "__reduce__($self)\n--\n\nPickle support: the blob, and the loader that reads it back."),
        static_method("from_bytes", M::from_bytes,
                      "from_bytes(data)\n--\n\nReconstruct from a `to_bytes` blob. The framing and both checksums "
                      "are validated and every\nslot is walked, so arbitrary input raises rather than misbehaving; a "
                      "blob crafted to carry\nmatching checksums answers wrong ids, never out-of-range ones."),
        method("save", M::save, "save($self, path)\n--\n\nWrite the index to `path`."),
        static_method("load", M::load,
                      "load(path)\n--\n\nLoad a file written with `save`, validated like `from_bytes`."),
        static_method(
            "load_mmap", M::load_mmap,
            "load_mmap(path)\n--\n\nZero-copy load: memory-map the file and read the slots and the code table "
            "where they lie.\nThe payload checksum `load` verifies is skipped; the walk over every slot is not, "
            "since it is\nwhat lets a query read without a bound check, so the load still reads the array once. "
            "The\nmapped file must not be modified or truncated by any process while the index is alive: "
            "the\nbytes are borrowed rather than copied, and a concurrent write is undefined behaviour "
            "rather\nthan a stale answer. That obligation is the caller's contract; `load` is the choice when "
            "the\nfile may change."),
    },
});

}  // namespace

// Builds, or returns from the cell, the class's type object, setting its constructor, its method
// table and its docstring.
PyObject* double_array_index_type() {
  return M::make_index_type(cell, {
      {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(
                      "DoubleArrayIndex(items)\n--\n\nCharacter-wise double-array trie for dictionary matching: "
                      "`common_prefix`, `longest_prefix`\nand `occurrences` at one load a character, with the ids "
                      "`StringIndex` assigns to the same keys.\nNo reverse lookup: a `StringIndex` or `DictIndex` over "
                      "the same keys spells an id back.")},
  });
}

}  // namespace quorvale::python
