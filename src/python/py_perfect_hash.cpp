// The Python class PerfectHashIndex over the core perfect-hash index.
#include "py_perfect_hash.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "perfect_hash.hpp"
#include "arrow.hpp"
#include "classes.hpp"
#include "frame.hpp"
#include "ids_out.hpp"
#include "index_methods.hpp"
#include "key_source.hpp"
#include "keys.hpp"

namespace quorvale::python {

namespace {

using Core = PerfectHashIndex;

// Kind binds the shared Methods template to the perfect-hash core with 32-bit ids, and its find
// answers lookups through id_with_side.
struct Kind : KindBase<PerfectHashIndex, std::uint32_t> {
  static PyObject* type() { return perfect_hash_index_type(); }
  static std::optional<Id> find(const Core& c, std::string_view key) { return c.id_with_side(key); }
};
using M = Methods<Kind>;

// The type cell that perfect_hash_index_type hands to make_index_type.
TypeCell cell;

const Core& core(PyObject* self) { return M::core(self); }

// ---- construction ----

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static const char* const names[] = {"items", "fingerprints"};
    // Static, so the parameter table is built on the first call and reused by later ones.
    static const Params p = params("PerfectHashIndex.__new__", names, 1, 1);
    PyObject* a[2];
    Ref held = read_args_tuple(p, args, kwargs, a);
    // a[1] stays null when fingerprints is not passed, so the default is false.
    const bool fingerprints = a[1] ? arg_bool(a[1], "fingerprints") : false;
    // The keys are gathered as views over the Python strings before the build starts.
    BorrowedKeys keys = collect_strs(a[0]);
    // worth_watching looks at the key views to decide how build_watched runs the build, and the
    // build lambda gets the stop probe to pass on in its BuildContext.
    Core index = build_watched(worth_watching(keys.views()), [&](const StopProbe& stop) {
      return Core::build_borrowed(keys.views(), fingerprints, BuildContext(stop, on_this_thread));
    });
    // The collected keys are dropped once the build has returned and before the instance is made.
    keys.clear();
    return M::instance(type, std::move(index));
  });
}

QV_METHOD(build_to_file) {
  (void)self;
  return boundary([&]() -> PyObject* {
    static const char* const names[] = {"source", "path", "fingerprints"};
    static const Params p = params("PerfectHashIndex.build_to_file", names, 2, 2);
    PyObject* a[3];
    read_args(p, args, nargs, kwnames, a);
    const std::string path = arg_path(a[1], "path");
    const bool fingerprints = a[2] ? arg_bool(a[2], "fingerprints") : false;
    PyObject* source = a[0];
    // The core asks for the keys twice through factory, so source must be a callable that returns
    // a fresh iterable on each call; an iterable passed directly raises TypeError here, before
    // anything is built.
    if (!PyCallable_Check(source))
      raise_type_error(
          "build_to_file() takes a zero-argument callable that returns an iterable of str (it is called twice), not "
          "the iterable itself");
    // out stays empty until open_output fills it, and the build later dereferences it.
    std::optional<output::Output> out;
    open_output(out, path);  // a path the blob could never replace fails before the keys are read
    // parked records a Python error raised while calling source, and once it has failed, later
    // factory calls skip the call.
    Parked parked;
    // Each call of factory calls source again for a fresh iterable; on a Python error the error is
    // parked and a PySource over an empty stream is still returned, so the core always gets a
    // source back instead of an exception.
    auto factory = [&]() -> std::unique_ptr<KeySource> {
      std::optional<KeyStream> stream;
      if (!parked.failed()) {
        try {
          Ref iterable = Ref::check(PyObject_CallNoArgs(source));
          stream.emplace(iterable.get());
        } catch (const PyErrorSet&) {
          parked.park();
        }
      }
      return std::make_unique<PySource>(std::move(stream), parked);
    };
    // The passes over the keys run attached, and so do the steps that place
    // the keys in the file: asked there, the probe runs the signal handlers.
    // The steps between and after the passes read no key: other threads may
    // use the interpreter meanwhile, and Ctrl-C is watched for.
    const BuildContext run(parked.looking_probe(), watched_steps(parked));
    // The build and commit_output run inside parked.run, with the commit only after the build
    // returns, so a build that throws never commits the file.
    const std::uint64_t n = parked.run([&] {
      const std::uint64_t built = Core::build_to_file(factory, *out, fingerprints, run);
      commit_output(parked, *out);
      return built;
    });
    // n is the key count returned by the core build.
    return new_int(n);
  });
}

// ---- single-key lookups ----

QV_METHOD(m_has_fingerprints) {
  return boundary([&]() -> PyObject* {
    // no_params makes any positional or keyword argument an error.
    read_args(no_params("PerfectHashIndex.has_fingerprints"), args, nargs, kwnames, nullptr);
    return PyBool_FromLong(core(self).has_fingerprints());
  });
}

// The class's own entries are merged with the blob and mmap entries supplied by Methods.
PyMethodDef* methods = method_table({
    {
        static_method("build_to_file", build_to_file,
                      "build_to_file(source, path, *, fingerprints=False)\n--\n\n"
                      "Build an index into a file from a zero-argument callable returning a fresh iterable of str "
                      "(called twice); returns the number of keys."),
        M::is_empty_entry(),
        method("has_fingerprints", m_has_fingerprints,
               "has_fingerprints($self)\n--\n\nTrue when the key store keeps a tag byte per key."),
        method("id", M::id, "id($self, key)\n--\n\nThe id of key, or None."),
        method("id_unchecked", M::id_unchecked,
               "id_unchecked($self, key)\n--\n\nThe id of a member key without comparing bytes; any id for a "
               "non-member."),
        method("contains", M::contains, "contains($self, key)\n--\n\nWhether key is a member."),
        M::get_entry(),
        method("key", M::key, "key($self, id)\n--\n\nThe key of an id, or None; an id outside 0..2**32 - 1 raises OverflowError."),
        method("ids_of", M::ids_of, "ids_of($self, keys)\n--\n\nA list of ids aligned with keys, None for a non-member."),
        method("ids_of_bytes", M::ids_of_bytes,
               "ids_of_bytes($self, keys)\n--\n\nThe ids as native-endian uint32 bytes, MISSING_ID for a non-member."),
        method("ids_of_arrow", M::ids_of_arrow,
               "ids_of_arrow($self, column)\n--\n\nThe ids of an Arrow string column as native-endian uint32 bytes."),
        method("ids_into_arrow", M::ids_into_arrow,
               "ids_into_arrow($self, column, out)\n--\n\nWrite the ids of an Arrow string column into a uint32 "
               "buffer."),
        M::ids_into_entry(),
        method("keys_of", M::keys_of,
               "keys_of($self, ids)\n--\n\nA list of keys aligned with ids, None for an id without a key; an id "
               "outside 0..2**32 - 1 raises OverflowError."),
    },
    M::blob_entries(),
    M::mmap_entries(),
});

}  // namespace

PyObject* perfect_hash_index_type() {
  // The type is made through cell with these slots: the constructor, the method table and the
  // class docstring.
  return M::make_index_type(cell, {
      {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(
                      "PerfectHashIndex(items, *, fingerprints=False)\n--\n\n"
                      "Minimal-perfect-hash dictionary: exact `string \xe2\x86\x92 dense id` with reverse lookup and "
                      "persistence.")},
  });
}

}  // namespace quorvale::python
