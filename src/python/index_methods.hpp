// The methods the index classes share, written once over a description of
// the class: its "kind". A binding class describes itself with a kind struct
// and lists the shared functions in its method table under its own
// docstrings; it writes only what is its own (the constructor, streamed
// builds, reverse lookups, ...). PerfectHashIndex, CompactHashIndex,
// ClosedHashIndex and DoubleArrayIndex are the examples to follow.
//
// A kind K provides what the methods it lists need, and nothing more:
//
//   using Core = ...;     // the immutable core, held as std::shared_ptr<const Core>
//   static PyObject* type();  // the class's type getter (borrowed; null with the error set)
//
// The class takes its name (which also qualifies argument errors) and its
// blob's magic from the core's entry in the table of kinds.
//
// Instances (`instance`, `wrap_shared`, `shared_core`): nothing more.
//
// The type (`make_index_type`): the class "quorvale._core.<name>" with the
// instance layout, dealloc and len() of the frame, ID_DTYPE ("uint32" or
// "uint64" from Id) and, when `absence`, MISSING_ID (both unless
// `id_attributes` is false), the `in` operator and subscription; the class
// adds its own slots (constructor, methods, doc, ...).
//
// Blob methods (`to_bytes`, `serialized_len`, `reduce`, `from_bytes`, `save`,
// `load`, `load_mmap`, `load_mmap_verified`; their method-table entries
// `blob_entries`, `mmap_entries`), each a member of Core:
//   std::uint64_t serialized_len() const;           // without serialising
//   template <class W> void write_to(W& w) const;   // exactly serialized_len() bytes, in order,
//                                                   // through w.write_all(std::span<const unsigned char>)
//   void save(const std::string& path, const StopProbe&) const;  // through the atomic writer
//   static Core from_bytes(std::span<const unsigned char> blob);
//   static Core load(const std::string& path);      // and load_mmap, load_mmap_verified when listed
// Each runs detached; to_bytes makes its bytes object attached and fills it
// detached, so a blob is never held twice. A class with further opens lists
// them through `open_blob` (bytes) and `load_from` (a path).
//
// Single-key lookups (`id`, `get`, `contains`, `id_unchecked`, `key`, `len`,
// `is_empty`, and the slots `sq_length`, `sq_contains`, `mp_subscript`),
// all attached:
//   using Id = std::uint32_t;  // or std::uint64_t
//   static std::optional<Id> find(const Core&, std::string_view key);  // None when absent
//   static bool contains(const Core&, std::string_view key);
//   static std::uint64_t unchecked(const Core&, std::string_view key);
//   static std::optional<string-like> key(const Core&, Id id);   // also for `keys_of`
//   std::uint64_t Core::len() const;
//
// Batches (`ids_of`, `ids_of_bytes`, `ids_into`, `ids_of_arrow`,
// `ids_into_arrow`, `keys_of`): keys or ids taken attached, looked up
// detached, results made attached; ids leave as a list, as packed native-endian bytes, or written
// into a caller's buffer validated before any lookup.
//   static constexpr Id MISSING;          // the item of a key not found (and of an Arrow null)
//   static constexpr bool absence;        // whether a lookup can miss; ids_of then gives None for MISSING
//   static constexpr const char* null_refusal;  // nullptr: an Arrow null gives MISSING; otherwise the
//                                               // ValueError text raised for a column holding a null,
//                                               // checked attached before any lookup, nothing written
//   template <class KeyAt>                // detached: key_at(i) gives key i's bytes as a string_view
//   static void lookup(const Core&, std::size_t count, KeyAt&& key_at, Id* out);
//                                               // called a stretch of keys at a time, the pause between
//                                               // stretches; a kind that gains from seeing the whole
//                                               // batch takes a `const Pause&` last and pauses itself
//   static void lookup_views(const Core&, std::span<const std::string_view>, Id* out, const Pause&);
//                                               // optional: for key lists, over their views without a copy
// A batch, keys_of included, pauses as its work adds up (a unit a key and
// one more each 16 of its bytes), so Ctrl-C ends a batch of any size; so do
// the attached loops that take its items and make its results.
//
// Ordered walks and neighbours (`range`, `prefix`, `successor`,
// `predecessor`), for the kinds whose ids are ranks: the walks run detached
// (pausing), the neighbours attached; a found key is decoded leniently.
//   static Pairs range(const Core&, std::string_view lo, std::string_view hi,
//                      std::optional<std::uint64_t> limit, const Pause&);  // lo <= key < hi
//   static Pairs prefix(const Core&, std::string_view prefix, std::optional<std::uint64_t> limit, const Pause&);
//                      // Pairs: any batch with size(), key(i) and id(i); a limit of 0 takes no key
//   static std::optional<std::pair<std::string, std::uint64_t>> successor(const Core&, std::string_view query);
//   static std::optional<std::pair<std::string, std::uint64_t>> predecessor(const Core&, std::string_view query);
//
// Dictionary matching (`common_prefix`, `longest_prefix`, `occurrences`),
// detached; a match has `bytes` and `id`, an occurrence `start`, `end` and
// `id` (see matches.hpp):
//   static std::vector<Match> common_prefix(const Core&, std::string_view query);  // shortest first
//   static std::optional<Match> longest_prefix(const Core&, std::string_view query);
//   static std::vector<Occurrence> occurrences(const Core&, std::string_view text, const Pause&);
//
// KindBase<Core, Id> supplies the usual choices (absence, nulls as MISSING,
// MISSING all ones, the id attributes) and the usual core members (ids_into_with, contains,
// id_unchecked); a kind derives from it and adds type() and find, overriding
// what differs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kinds.hpp"
#include "arrow.hpp"
#include "asks.hpp"
#include "classes.hpp"
#include "frame.hpp"
#include "ids_out.hpp"
#include "key_source.hpp"
#include "keys.hpp"
#include "matches.hpp"

namespace quorvale::python {

// A method-table entry of a fast-call method, and of a static one.
inline PyMethodDef method(const char* name, FastFn f, const char* doc) {
  return PyMethodDef{name, fastcall(f), FASTCALL_KW, doc};
}
inline PyMethodDef static_method(const char* name, FastFn f, const char* doc) {
  return PyMethodDef{name, fastcall(f), FASTCALL_KW | METH_STATIC, doc};
}

template <class CoreT, class IdT>
struct KindBase {
  using Core = CoreT;
  using Id = IdT;
  static constexpr Id MISSING = static_cast<Id>(~Id{0});
  static constexpr bool absence = true;
  static constexpr const char* null_refusal = nullptr;
  static constexpr bool id_attributes = true;
  static bool contains(const Core& c, std::string_view key) { return c.contains(key); }
  static std::uint64_t unchecked(const Core& c, std::string_view key) { return c.id_unchecked(key); }
  static auto key(const Core& c, Id id) { return c.key(id); }
  template <class KeyAt>
  static void lookup(const Core& c, std::size_t count, KeyAt&& key_at, Id* out) {
    c.ids_into_with(count, key_at, out);
  }
};

// A method table made of groups of entries, null-terminated and kept for the
// life of the process (a type's methods outlive it).
PyMethodDef* method_table(std::initializer_list<std::vector<PyMethodDef>> groups);

// A batch of keys to look up; a failure carries the note naming the parameter.
BorrowedKeys keys_arg(PyObject* o, const char* name);

// A sequence (not a str) of ids, each converted before any lookup; a failure
// carries the note naming the parameter.
template <class Id>
std::vector<Id> ids_arg(PyObject* o, const char* name) {
  static_assert(sizeof(Id) == 4 || sizeof(Id) == 8);
  Ref it;
  try {
    require_sequence(o);
    it = Ref::check(PyObject_GetIter(o));
  } catch (const PyErrorSet&) {
    add_processing_note(name);
    throw;
  }
  std::vector<Id> ids;
  AttachedPacer pacer;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item(raw);
    if constexpr (sizeof(Id) == 4) ids.push_back(arg_u32(item.get(), name));
    else ids.push_back(arg_u64(item.get(), name));
    pacer.step();
  }
  if (PyErr_Occurred()) {
    add_processing_note(name);
    throw_error_set();
  }
  return ids;
}

// A walk's `limit`: None (or absent) for no limit, else an unsigned 64-bit int.
inline std::optional<std::uint64_t> limit_arg(PyObject* o) {
  if (!o || o == Py_None) return std::nullopt;
  return arg_u64(o, "limit");
}

// A list of keys, None where a key is absent.
template <class Key>
PyObject* keys_list(const std::vector<std::optional<Key>>& keys) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  AttachedPacer pacer;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PyObject* item;
    if (keys[i]) {
      pacer.step(key_work(*keys[i]));
      item = Ref::check(new_str(*keys[i])).release();
    } else {
      Py_INCREF(Py_None);
      item = Py_None;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A stop probe that takes `pause` and answers no, for a writing that asks a
// probe (blob::SpanFill): on the thread that made it only, as a probe may be
// asked from any and the pause re-attaches the thread it runs on.
inline StopProbe asking(const Pause& pause) {
  return StopProbe([&pause, maker = std::this_thread::get_id()] {
    if (std::this_thread::get_id() == maker) take_pause(pause);
    return false;
  });
}

// A bytes object of `len` bytes made attached, filled detached by
// fill(std::span<unsigned char>, const Pause&).
template <class Fill>
PyObject* bytes_filled(std::uint64_t len, Fill&& fill) {
  if (len > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    throw_error_set();
  }
  Ref bytes = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
  std::span<unsigned char> out(reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes.get())),
                               static_cast<std::size_t>(len));
  detached_pausing([&](const Pause& pause) { fill(out, pause); });
  return bytes.release();
}

// Whether any element of the chunks is null.
bool any_null(const std::vector<Utf8Chunk>& chunks) noexcept;

// A heap type from its type definition, with class attributes set by attrs(type)
// (set_class_attr); null with the error set when either fails.
template <class Attrs>
PyObject* make_type(PyType_Spec* type_def, Attrs&& attrs) {
  PyObject* type = PyType_FromSpec(type_def);
  if (!type) return nullptr;
  PyObject* r = boundary([&]() -> PyObject* {
    attrs(type);
    Py_RETURN_NONE;
  });
  if (!r) {
    Py_DECREF(type);
    return nullptr;
  }
  Py_DECREF(r);
  return type;
}

template <class K>
struct Methods {
  using Core = typename K::Core;
  static constexpr kinds::Kind KIND = kinds::kind_of<Core>;
  static const char* name() noexcept { return kinds::of(KIND).name; }

  // ---- instances ----

  static PyTypeObject* type_object() {
    PyObject* t = K::type();
    if (!t) throw_error_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }
  static const Core& core(PyObject* self) { return *core_of<Core>(self); }
  // A new object of the class over a core built or loaded for it.
  static PyObject* instance(Core&& index) { return instance(type_object(), std::move(index)); }
  static PyObject* instance(PyTypeObject* type, Core&& index) {
    return wrap<Core>(type, std::make_shared<const Core>(std::move(index)));
  }
  // A new object of the class over a core shared with others (an overlay's base, say).
  static PyObject* wrap_shared(std::shared_ptr<const Core> index) { return wrap<Core>(type_object(), std::move(index)); }
  // The core of an object of the class (or of a subclass); null for any other object.
  static const std::shared_ptr<const Core>* shared_core(PyObject* o) {
    PyTypeObject* t = type_object();
    if (!PyObject_TypeCheck(o, t)) return nullptr;
    return &core_of<Core>(o);
  }

  // The parameters of method `m` with one argument `arg`, made once per method.
  struct OneArg {
    std::string func;
    const char* names[1];
    Params p;
    OneArg(const char* m, const char* arg) : func(std::string(name()) + "." + m), names{arg} {
      p = params(func.c_str(), names, 1, 1);
    }
  };
  struct TwoArgs {
    std::string func;
    const char* names[2];
    Params p;
    TwoArgs(const char* m, const char* a, const char* b, int required)
        : func(std::string(name()) + "." + m), names{a, b} {
      p = params(func.c_str(), names, 2, required);
    }
  };
  struct NoArgs {
    std::string func;
    Params p;
    explicit NoArgs(const char* m) : func(std::string(name()) + "." + m) { p = no_params(func.c_str()); }
  };

  // The parameters of a method of the class: N of them, the first
  // `required` of them required, made once per method.
  template <std::size_t N>
  struct Args {
    std::string func;
    const char* names[N];
    Params p;
    template <class... Names>
    Args(const char* method, int required, Names... n) : func(std::string(name()) + "." + method), names{n...} {
      p = params(func.c_str(), names, static_cast<int>(N), required);
    }
    void read(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
      read_args(p, args, nargs, kwnames, out);
    }
  };

  static PyObject* one_arg(const OneArg& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python::one_arg(sig.p, args, nargs, kwnames);
  }
  static std::string_view str_arg(const OneArg& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return one_str_arg(sig.p, args, nargs, kwnames);
  }

  // ---- single-key lookups ----

  static PyObject* new_id(std::uint64_t id) { return new_int(id); }

  // The lookups of one query key: a kind that walks the key (a trie's)
  // gives walks of a key of any length taking a pause, beside the attached
  // ones; a key at least LONG_QUERY bytes long is walked so, detached, the
  // pause running the signal handlers now and then.
  static bool long_query(std::string_view query) noexcept { return query.size() >= LONG_QUERY; }
  // walk(pause) detached, out of the short queries' way: inlined, its
  // detaching and unwinding cost their attached walk a few percent.
  template <class Walk>
  [[gnu::noinline, gnu::cold]] static auto walked_long(const Walk& walk) {
    return detached_pausing(walk);
  }

  static std::optional<typename K::Id> find(const Core& c, std::string_view key) {
    if constexpr (requires { K::find(c, key, no_pause); }) {
      if (long_query(key)) [[unlikely]]
        return walked_long([&](const Pause& pause) { return K::find(c, key, pause); });
    }
    return K::find(c, key);
  }
  static bool contains_key(const Core& c, std::string_view key) {
    if constexpr (requires { K::find(c, key, no_pause); }) {
      if (long_query(key)) [[unlikely]]
        return find(c, key).has_value();
    }
    return K::contains(c, key);
  }
  static std::uint64_t rank_of(const Core& c, std::string_view query) {
    if constexpr (requires { K::rank(c, query, no_pause); }) {
      if (long_query(query)) [[unlikely]]
        return walked_long([&](const Pause& pause) { return K::rank(c, query, pause); });
    }
    return K::rank(c, query);
  }
  static std::pair<std::uint64_t, std::uint64_t> id_range(const Core& c, std::string_view prefix) {
    if constexpr (requires { c.prefix_id_range(prefix, no_pause); }) {
      if (long_query(prefix)) [[unlikely]]
        return walked_long([&](const Pause& pause) { return c.prefix_id_range(prefix, pause); });
    }
    return c.prefix_id_range(prefix);
  }
  static auto prefixes_of(const Core& c, std::string_view query) {
    if constexpr (requires { K::common_prefix(c, query, no_pause); }) {
      if (long_query(query)) [[unlikely]]
        return walked_long([&](const Pause& pause) { return K::common_prefix(c, query, pause); });
    }
    return detached([&] { return K::common_prefix(c, query); });
  }
  static auto longest_of(const Core& c, std::string_view query) {
    if constexpr (requires { K::longest_prefix(c, query, no_pause); }) {
      if (long_query(query)) [[unlikely]]
        return walked_long([&](const Pause& pause) { return K::longest_prefix(c, query, pause); });
    }
    return detached([&] { return K::longest_prefix(c, query); });
  }

  static PyObject* id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("id", "key");
      auto found = find(core(self), str_arg(sig, args, nargs, kwnames));
      if (!found) Py_RETURN_NONE;
      return new_id(*found);
    });
  }

  static PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const TwoArgs sig("get", "key", "default", 1);
      PyObject* a[2];
      read_args(sig.p, args, nargs, kwnames, a);
      auto found = find(core(self), arg_str(a[0], "key"));
      if (found) return new_id(*found);
      PyObject* d = a[1] ? a[1] : Py_None;
      Py_INCREF(d);
      return d;
    });
  }

  static PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("contains", "key");
      return PyBool_FromLong(contains_key(core(self), str_arg(sig, args, nargs, kwnames)));
    });
  }

  static PyObject* id_unchecked(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("id_unchecked", "key");
      return new_int(K::unchecked(core(self), str_arg(sig, args, nargs, kwnames)));
    });
  }

  static PyObject* is_empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const NoArgs sig("is_empty");
      read_args(sig.p, args, nargs, kwnames, nullptr);
      return PyBool_FromLong(core(self).len() == 0);
    });
  }

  // len(): OverflowError for a count past the signed size (an unverified
  // footer may claim one).
  static Py_ssize_t sq_length(PyObject* self) {
    Py_ssize_t n = -1;
    boundary_int([&] { n = py_length(core(self).len(), "the key count does not fit a Python length"); });
    return n;
  }

  // Whether the kind's key of an id is a walk as long as the key (the FST's,
  // node by node), taken with a pause.
  static constexpr bool walks_to_key = requires(const Core& c, typename K::Id id) { K::key(c, id, no_pause); };
  static auto key_of(const Core& c, typename K::Id id, const Pause& pause) {
    if constexpr (walks_to_key) return K::key(c, id, pause);
    else return K::key(c, id);
  }

  // The key of an id, or None.
  static PyObject* key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("key", "id");
      PyObject* arg = one_arg(sig, args, nargs, kwnames);
      Id id;
      if constexpr (sizeof(Id) == 4) id = arg_u32(arg, "id");
      else id = arg_u64(arg, "id");
      const Core& index = core(self);
      const auto found = pausing_once_long([&](const Pause& pause) { return key_of(index, id, pause); });
      if (!found) Py_RETURN_NONE;
      return new_str(*found);
    });
  }

  // ---- ordered kinds, whose ids are ranks ----
  //   static std::uint64_t rank(const Core&, std::string_view query);  // the keys below the query
  //   std::pair<std::uint64_t, std::uint64_t> Core::prefix_id_range(std::string_view prefix) const;

  // lower_bound(<arg>): the rank, the parameter named as the class names it.
  template <const char* Arg>
  static PyObject* lower_bound(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("lower_bound", Arg);
      return new_int(rank_of(core(self), str_arg(sig, args, nargs, kwnames)));
    });
  }

  static PyObject* range_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const TwoArgs sig("range_count", "lo", "hi", 2);
      PyObject* a[2];
      read_args(sig.p, args, nargs, kwnames, a);
      const std::string_view lo = arg_str(a[0], "lo"), hi = arg_str(a[1], "hi");
      const Core& c = core(self);
      const std::uint64_t below_lo = rank_of(c, lo), below_hi = rank_of(c, hi);
      return new_int(below_hi > below_lo ? below_hi - below_lo : 0);
    });
  }

  static PyObject* prefix_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("prefix_count", "prefix");
      const auto [start, end] = id_range(core(self), str_arg(sig, args, nargs, kwnames));
      return new_int(end - start);
    });
  }

  static PyObject* prefix_id_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("prefix_id_range", "prefix");
      const auto [start, end] = id_range(core(self), str_arg(sig, args, nargs, kwnames));
      Ref a = Ref::check(new_int(start));
      Ref b = Ref::check(new_int(end));
      return PyTuple_Pack(2, a.get(), b.get());
    });
  }

  static PyObject* range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const Args<3> sig("range", 2, "lo", "hi", "limit");
      PyObject* a[3];
      sig.read(args, nargs, kwnames, a);
      const std::string_view lo = arg_str(a[0], "lo"), hi = arg_str(a[1], "hi");
      const std::optional<std::uint64_t> limit = limit_arg(a[2]);
      const Core& c = core(self);
      return pairs_list(detached_pausing([&](const Pause& pause) { return K::range(c, lo, hi, limit, pause); }));
    });
  }

  static PyObject* prefix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const Args<2> sig("prefix", 1, "prefix", "limit");
      PyObject* a[2];
      sig.read(args, nargs, kwnames, a);
      const std::string_view prefix = arg_str(a[0], "prefix");
      const std::optional<std::uint64_t> limit = limit_arg(a[1]);
      const Core& c = core(self);
      return pairs_list(detached_pausing([&](const Pause& pause) { return K::prefix(c, prefix, limit, pause); }));
    });
  }

  static PyObject* maybe_pair(const std::optional<std::pair<std::string, std::uint64_t>>& found) {
    if (!found) Py_RETURN_NONE;
    return pair_of(found->first, found->second);
  }

  static PyObject* successor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("successor", "query");
      return maybe_pair(K::successor(core(self), str_arg(sig, args, nargs, kwnames)));
    });
  }

  static PyObject* predecessor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("predecessor", "query");
      return maybe_pair(K::predecessor(core(self), str_arg(sig, args, nargs, kwnames)));
    });
  }

  // ---- dictionary matching ----

  static PyObject* common_prefix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("common_prefix", "query");
      PyObject* const arg = one_arg(sig, args, nargs, kwnames);
      const std::string_view query = arg_str(arg, sig.p.names[0]);
      const Core& c = core(self);
      return prefix_list(arg, query, prefixes_of(c, query));
    });
  }

  static PyObject* longest_prefix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("longest_prefix", "query");
      PyObject* const arg = one_arg(sig, args, nargs, kwnames);
      const std::string_view query = arg_str(arg, sig.p.names[0]);
      const Core& c = core(self);
      const auto found = longest_of(c, query);
      if (!found) Py_RETURN_NONE;
      PrefixStrs strs(arg, query);
      return prefix_pair(strs, *found);
    });
  }

  static PyObject* occurrences(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("occurrences", "text");
      const std::string_view text = str_arg(sig, args, nargs, kwnames);
      const Core& c = core(self);
      return occurrence_list(detached_pausing([&](const Pause& pause) { return K::occurrences(c, text, pause); }));
    });
  }

  // The `in` operator: a key that is not a str raises TypeError, not False.
  static int sq_contains(PyObject* self, PyObject* key) {
    return boundary_truth([&] { return contains_key(core(self), arg_str(key, "key")); });
  }

  // Subscription: KeyError with the key when it is not found.
  static PyObject* mp_subscript(PyObject* self, PyObject* key) {
    return boundary([&]() -> PyObject* {
      std::string_view k = arg_str(key, "key");
      auto found = find(core(self), k);
      if (found) return new_id(*found);
      // The key itself when it is a str (a copy of a long one is a walk of
      // its own), else a str of its text.
      Ref s = PyUnicode_CheckExact(key) ? Ref::borrow(key) : Ref::check(new_str(k));
      PyErr_SetObject(PyExc_KeyError, s.get());
      throw_error_set();
    });
  }

  // ---- batches ----

  using Id = typename K::Id;

  // The end of the stretch of keys that starts at `from`: the first key at
  // which their work reaches a pacer's stride, `work` set to it. The work of
  // a group of keys is summed without a test a key (a short sum the compiler
  // unrolls); only the group that would reach the stride is gone through key
  // by key, so a stretch ends where a key-by-key count would end it.
  template <class KeyAt>
  static std::size_t stretch_end(std::size_t from, std::size_t count, const KeyAt& key_at, std::uint64_t& work) {
    constexpr std::size_t GROUP = 32;
    std::size_t to = from;
    work = 0;
    while (count - to >= GROUP) {
      std::uint64_t bytes_work = 0;
      for (std::size_t i = to; i < to + GROUP; ++i) bytes_work += key_at(i).size() / 16;
      if (work + GROUP + bytes_work >= Pacer::EVERY) break;
      work += GROUP + bytes_work;
      to += GROUP;
    }
    while (to < count && work < Pacer::EVERY) work += key_work(key_at(to++));
    return to;
  }

  // One stretch's lookup, out of line: the kind's loop gets the registers to
  // itself (inlined into the pacing loop, it kept its counters on the stack).
  template <class KeyAt>
  [[gnu::noinline]] static void lookup_stretch(const Core& index, std::size_t count, KeyAt key_at, Id* out) {
    K::lookup(index, count, key_at, out);
  }

  // A stretch that holds a long key, for a kind that walks its queries: key
  // by key, a long one walked pausing (see find).
  static constexpr bool walks_queries = requires(const Core& c, std::string_view q) { K::find(c, q, no_pause); };
  template <class KeyAt>
  [[gnu::noinline]] static void lookup_long(const Core& index, std::size_t count, const KeyAt& key_at, Id* out,
                                            const Pause& pause) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view key = key_at(i);
      if constexpr (walks_queries) {
        if (long_query(key)) {
          out[i] = K::find(index, key, pause).value_or(K::MISSING);
          continue;
        }
      }
      lookup_stretch(index, 1, [key](std::size_t) { return key; }, out + i);
    }
  }
  // Whether a stretch's work may hold a long key.
  static bool may_hold_long(std::uint64_t work) noexcept { return walks_queries && work >= LONG_QUERY / 16; }

  // Looks keys [0, count) up into out (key_at(i): key i's bytes), detached,
  // charging `pacer` their work: by the kind itself when it pauses, or else a
  // stretch of about a pacer's stride of work at a time.
  template <class KeyAt>
  static void lookup_paced(const Core& index, std::size_t count, const KeyAt& key_at, Id* out, Pacer& pacer,
                           const Pause& pause) {
    if constexpr (requires { K::lookup(index, count, key_at, out, pause); }) {
      K::lookup(index, count, key_at, out, pause);
      pacer.step(count);
    } else {
      for (std::size_t from = 0; from < count;) {
        std::uint64_t work;
        const std::size_t to = stretch_end(from, count, key_at, work);
        const auto at = [key_at, from](std::size_t i) { return key_at(from + i); };
        if constexpr (walks_queries) {
          if (may_hold_long(work)) [[unlikely]] {
            lookup_long(index, to - from, at, out + from, pause);
            pacer.step(work);
            from = to;
            continue;
          }
        }
        lookup_stretch(index, to - from, at, out + from);
        pacer.step(work);
        from = to;
      }
    }
  }

  // lookup_paced over borrowed keys cut into stretches as they were taken
  // in: a lookup runs over whole stretches up to a pacer's stride of work,
  // and no key is read again for its length.
  static void lookup_paced(const Core& index, const BorrowedKeys& keys, Id* out, Pacer& pacer, const Pause& pause) {
    const std::string_view* const views = keys.views().data();
    const auto key_at = [views](std::size_t i) { return views[i]; };
    const std::size_t count = keys.size();
    if constexpr (requires { K::lookup(index, count, key_at, out, pause); }) {
      lookup_paced(index, count, key_at, out, pacer, pause);
    } else {
      std::size_t from = 0;
      std::uint64_t work = 0;
      for (const BorrowedKeys::Stretch& s : keys.stretches()) {
        work += s.work;
        if (work < Pacer::EVERY && s.end < count) continue;
        const auto at = [views, from](std::size_t i) { return views[from + i]; };
        if (may_hold_long(work)) [[unlikely]]
          lookup_long(index, s.end - from, at, out + from, pause);
        else
          lookup_stretch(index, s.end - from, at, out + from);
        pacer.step(work);
        from = s.end;
        work = 0;
      }
    }
  }

  // The ids of borrowed keys into out[0, keys.size()), looked up detached
  // (by a kind's lookup over the views themselves when it has one), pausing.
  static void lookup_into(const Core& index, const BorrowedKeys& keys, Id* out) {
    detached_pausing([&](const Pause& pause) {
      if constexpr (requires { K::lookup_views(index, keys.views(), out, pause); }) {
        K::lookup_views(index, keys.views(), out, pause);
      } else {
        Pacer pacer(pause);
        if (keys.stretched()) {
          lookup_paced(index, keys, out, pacer, pause);
        } else {
          const std::string_view* const views = keys.views().data();
          lookup_paced(index, keys.size(), [views](std::size_t i) { return views[i]; }, out, pacer, pause);
        }
      }
    });
  }

  static std::vector<Id> lookup(const Core& index, const BorrowedKeys& keys) {
    std::vector<Id> ids(keys.size());
    lookup_into(index, keys, ids.data());
    return ids;
  }

  // One id per element of every chunk; a null is MISSING, or refused (before
  // any lookup) by a kind that has no id for it.
  static std::vector<Id> arrow_ids(const Core& index, const std::vector<Utf8Chunk>& chunks) {
    if constexpr (K::null_refusal != nullptr) {
      if (any_null(chunks)) raise_value_error(K::null_refusal);
    }
    return detached_pausing([&](const Pause& pause) {
      std::vector<Id> ids(total_len(chunks));
      std::size_t at = 0;
      Pacer pacer(pause);
      for (const Utf8Chunk& chunk : chunks) {
        Id* out = ids.data() + at;
        lookup_paced(index, chunk.size(), [&](std::size_t i) { return chunk.key(i); }, out, pacer, pause);
        if constexpr (K::null_refusal == nullptr) {
          if (chunk.has_validity)
            for (std::size_t i = 0; i < chunk.size(); ++i)
              if (chunk.is_null(i)) out[i] = K::MISSING;
        }
        at += chunk.size();
      }
      return ids;
    });
  }

  static PyObject* ids_list(const std::vector<Id>& ids) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    // A step an item: the handlers run every pacer's stride of items, the
    // count kept by the loop itself rather than a pacer's in memory.
    for (std::size_t i = 0; i < ids.size();) {
      const std::size_t end = i + std::min<std::size_t>(ids.size() - i, Pacer::EVERY);
      for (; i < end; ++i) {
        PyObject* item;
        if (K::absence && ids[i] == K::MISSING) {
          Py_INCREF(Py_None);
          item = Py_None;
        } else {
          item = Ref::check(new_int(ids[i])).release();
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      if (i < ids.size()) {
        asks::asked();
        if (PyErr_CheckSignals() < 0) throw_error_set();
      }
    }
    return list.release();
  }

  static PyObject* ids_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("ids_of", "keys");
      BorrowedKeys keys = keys_arg(one_arg(sig, args, nargs, kwnames), "keys");
      std::vector<Id> ids = lookup(core(self), keys);
      keys.clear();
      return ids_list(ids);
    });
  }

  static PyObject* ids_of_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("ids_of_bytes", "keys");
      BorrowedKeys keys = keys_arg(one_arg(sig, args, nargs, kwnames), "keys");
      // The ids go straight into the bytes returned: made before the lookup,
      // shared with no one until the call returns.
      Ref out = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(keys.size() * sizeof(Id))));
      lookup_into(core(self), keys, reinterpret_cast<Id*>(PyBytes_AS_STRING(out.get())));
      keys.clear();
      return out.release();
    });
  }

  static PyObject* ids_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const TwoArgs sig("ids_into", "keys", "out", 2);
      PyObject* a[2];
      read_args(sig.p, args, nargs, kwnames, a);
      BorrowedKeys keys = keys_arg(a[0], "keys");
      if (keys.empty()) {
        writable_buffer(a[1]);
        Py_RETURN_NONE;
      }
      IdSink sink = id_sink<Id>(a[1], keys.size());
      std::vector<Id> ids = lookup(core(self), keys);
      keys.clear();
      write_ids<Id>(sink, ids);
      Py_RETURN_NONE;
    });
  }

  static PyObject* keys_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("keys_of", "ids");
      const std::vector<Id> ids = ids_arg<Id>(one_arg(sig, args, nargs, kwnames), "ids");
      const Core& index = core(self);
      auto keys = detached_pausing([&](const Pause& pause) {
        std::vector<decltype(key_of(index, Id{}, pause))> out;
        out.reserve(ids.size());
        Pacer pacer(pause);
        for (const Id id : ids) {
          out.push_back(key_of(index, id, pause));
          pacer.step(out.back() ? key_work(*out.back()) : 1);
        }
        return out;
      });
      return keys_list(keys);
    });
  }

  static PyObject* ids_of_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("ids_of_arrow", "column");
      std::vector<Utf8Chunk> chunks = utf8_chunks(one_arg(sig, args, nargs, kwnames));
      std::vector<Id> ids = arrow_ids(core(self), chunks);
      return packed<Id>(ids);
    });
  }

  static PyObject* ids_into_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const TwoArgs sig("ids_into_arrow", "column", "out", 2);
      PyObject* a[2];
      read_args(sig.p, args, nargs, kwnames, a);
      std::vector<Utf8Chunk> chunks = utf8_chunks(a[0]);
      const std::size_t t = total_len(chunks);
      if (t == 0) {
        writable_buffer(a[1]);
        Py_RETURN_NONE;
      }
      IdSink sink = id_sink<Id>(a[1], t);
      std::vector<Id> ids = arrow_ids(core(self), chunks);
      write_ids<Id>(sink, ids);
      Py_RETURN_NONE;
    });
  }

  // ---- blobs ----

  // The blob as a new bytes object.
  static PyObject* blob_of(const Core& index) {
    return bytes_filled(index.serialized_len(), [&](std::span<unsigned char> out, const Pause& pause) {
      const StopProbe asked = asking(pause);
      blob::SpanFill w(out, asked);
      index.write_to(w);
      if (!w.full()) panic("a blob is as long as its serialized_len");
    });
  }

  static PyObject* to_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const NoArgs sig("to_bytes");
      read_args(sig.p, args, nargs, kwnames, nullptr);
      return blob_of(core(self));
    });
  }

  static PyObject* serialized_len(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const NoArgs sig("serialized_len");
      read_args(sig.p, args, nargs, kwnames, nullptr);
      return new_int(core(self).serialized_len());
    });
  }

  // Pickling: the class's own from_bytes and a copy of the blob (a mapped
  // index too).
  static PyObject* reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const NoArgs sig("__reduce__");
      read_args(sig.p, args, nargs, kwnames, nullptr);
      Ref loader = Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type_object()), "from_bytes"));
      Ref bytes = Ref::check(blob_of(core(self)));
      return Py_BuildValue("(O(O))", loader.get(), bytes.get());
    });
  }

  static PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("save", "path");
      const std::string path = arg_path(one_arg(sig, args, nargs, kwnames), "path");
      const Core& index = core(self);
      // Watched when long enough to be worth stopping (a small blob is
      // written in well under a millisecond, less than a thread's handoff
      // costs), the signal handlers asked through the stop probe as the blob
      // is written; they run a last time before its file replaces the old
      // one, and never after.
      const bool worth = index.serialized_len() >= WATCH_FROM_BYTES;
      write_watched(worth, path, [&](output::Output& out, const StopProbe& stop) {
        index.save(out, stop);
        return true;
      });
      Py_RETURN_NONE;
    });
  }

  // Runs an open detached, handed the pause that runs the signal handlers
  // now and then, so Ctrl-C stops it.
  template <auto Open, class Arg>
  static Core opened(const Arg& arg) {
    return detached_pausing([&](const Pause& pause) { return Open(arg, pause); });
  }

  // An open of a bytes argument: read detached (the caller's reference keeps
  // it alive), never kept.
  template <auto Open>
  static PyObject* open_blob(const OneArg& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view data = arg_blob(one_arg(sig, args, nargs, kwnames), "data");
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return instance(opened<Open>(bytes));
  }

  static PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("from_bytes", "data");
      return open_blob<&Core::from_bytes>(sig, args, nargs, kwnames);
    });
  }

  // ---- the type ----

  // Made once through `cell`; `own` holds the class's own slots. A class
  // without a constructor passes Py_TPFLAGS_DISALLOW_INSTANTIATION.
  static PyObject* make_index_type(TypeCell& cell, std::initializer_list<PyType_Slot> own,
                                   unsigned long extra_flags = 0) {
    return cell.get([&]() -> PyObject* {
      static const std::string qualified = std::string("quorvale._core.") + name();
      static std::vector<PyType_Slot> slots = [&] {
        std::vector<PyType_Slot> v(own);
        v.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<Core>)});
        v.push_back({Py_sq_length, reinterpret_cast<void*>(&sq_length)});
        v.push_back({Py_mp_length, reinterpret_cast<void*>(&sq_length)});
        if constexpr (K::absence) {
          v.push_back({Py_sq_contains, reinterpret_cast<void*>(&sq_contains)});
          v.push_back({Py_mp_subscript, reinterpret_cast<void*>(&mp_subscript)});
        }
        v.push_back({0, nullptr});
        return v;
      }();
      static PyType_Spec type_def = {qualified.c_str(), static_cast<int>(sizeof(Instance<Core>)), 0,
                                 static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | extra_flags),
                                 slots.data()};
      return make_type(&type_def, [](PyObject* type) {
        if constexpr (K::id_attributes) {
          set_class_attr(type, "ID_DTYPE", PyUnicode_FromString(dtype()));
          if constexpr (K::absence) set_class_attr(type, "MISSING_ID", new_int(K::MISSING));
        }
      });
    });
  }

  // ---- method-table entries under their usual docstrings ----

  static PyMethodDef is_empty_entry() {
    return method("is_empty", is_empty, "is_empty($self)\n--\n\nTrue when the index holds no key.");
  }
  static PyMethodDef get_entry() {
    return method("get", get, "get($self, key, default=None)\n--\n\nThe id of key, or default.");
  }
  static PyMethodDef ids_into_entry() {
    static const std::string doc =
        std::string("ids_into($self, keys, out)\n--\n\nWrite the ids of keys into a ") + dtype() + " buffer.";
    return method("ids_into", ids_into, doc.c_str());
  }
  static const char* dtype() { return sizeof(typename K::Id) == 4 ? "uint32" : "uint64"; }

  // to_bytes, serialized_len, __reduce__, from_bytes, save and load (under
  // `load_doc` when given).
  static std::vector<PyMethodDef> blob_entries(const char* load_doc = nullptr) {
    static const std::string to_bytes_doc = std::string("to_bytes($self)\n--\n\nThe index as a ") +
                                            std::string(kinds::of(KIND).frames[0]->magic) + " blob.";
    return {
        method("to_bytes", to_bytes, to_bytes_doc.c_str()),
        method("serialized_len", serialized_len, "serialized_len($self)\n--\n\nThe length of to_bytes() without building it."),
        method("__reduce__", reduce, "__reduce__($self)\n--\n\nPickle as the blob and from_bytes."),
        static_method("from_bytes", from_bytes, "from_bytes(data)\n--\n\nAn index from a blob, fully verified."),
        method("save", save, "save($self, path)\n--\n\nWrite the blob to a file atomically."),
        static_method("load", load, load_doc ? load_doc : "load(path)\n--\n\nAn index read from a file, fully verified."),
    };
  }
  // load_mmap and load_mmap_verified.
  static std::vector<PyMethodDef> mmap_entries() {
    return {
        static_method("load_mmap", load_mmap,
                      "load_mmap(path)\n--\n\nAn index over a read-only map of a file; the payload checksum is not "
                      "computed."),
        static_method("load_mmap_verified", load_mmap_verified,
                      "load_mmap_verified(path)\n--\n\nAn index over a read-only map of a file, fully verified."),
    };
  }

  // A loader of a file: the path read attached, the file read and parsed detached.
  template <auto Load>
  static PyObject* load_from(const OneArg& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::string path = arg_path(one_arg(sig, args, nargs, kwnames), "path");
    return instance(opened<Load>(path));
  }

  static PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("load", "path");
      return load_from<&Core::load>(sig, args, nargs, kwnames);
    });
  }
  static PyObject* load_mmap(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("load_mmap", "path");
      return load_from<&Core::load_mmap>(sig, args, nargs, kwnames);
    });
  }
  static PyObject* load_mmap_verified(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
      static const OneArg sig("load_mmap_verified", "path");
      return load_from<&Core::load_mmap_verified>(sig, args, nargs, kwnames);
    });
  }
};

}  // namespace quorvale::python
