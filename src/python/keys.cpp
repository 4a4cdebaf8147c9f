#include "keys.hpp"

#include <algorithm>
#include <cstring>

#include "asks.hpp"

namespace quorvale::python {

namespace {

// Beyond this a length that is not a real container's is taken as a hint only.
constexpr Py_ssize_t RESERVE_CAP = 1 << 16;

// The length of an object, or -1 (error cleared) when it has none.
Py_ssize_t length_hint(PyObject* o) {
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) PyErr_Clear();
  return n;
}

bool exact_container(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

// Places to reserve for a length hint: a list's or tuple's own length, any
// other object's at most RESERVE_CAP, so that a lying __len__ costs nothing.
std::size_t reserve_count(Py_ssize_t hint, bool exact) {
  if (hint <= 0) return 0;
  return static_cast<std::size_t>(exact ? hint : std::min(hint, RESERVE_CAP));
}

// A C loop over a list never passes the interpreter's own check for
// signals: the key loops of the builds and of lookup batches run the
// handlers every LOOK_KEYS items (a list of str taken in, by their bytes
// too), so Ctrl-C stops a long list as soon as it stops the call.
constexpr std::uint32_t LOOK_KEYS = 4096;

// Taking a str in encodes it, so a key is charged by its bytes as well: a
// step a key and one more each 16 of its bytes, and a look every LOOK_KEYS
// steps, so a few thousand long keys are looked through as often as many
// short ones. Each look ends a stretch of the batch, with its work.
static_assert(BorrowedKeys::SHORT_KEY <= 16, "a copied key is a single step");
void fill(BorrowedKeys& keys, PyObject* iterable) {
  Ref it = Ref::check(PyObject_GetIter(iterable));
  // The work owed since the last look, kept in a register; push answers a
  // copied key's work without reading its length back (0: a step alone).
  std::uint64_t owed = 0;
  while (PyObject* item = PyIter_Next(it.get())) {
    owed += 1 + keys.push(item) / 16;
    if (owed >= LOOK_KEYS) {
      keys.end_stretch(owed);
      owed = 0;
      asks::asked();
      if (PyErr_CheckSignals() < 0) throw_error_set();
    }
  }
  if (PyErr_Occurred()) throw_error_set();
  if (owed > 0) keys.end_stretch(owed);
}

}  // namespace

BorrowedKeys::BorrowedKeys(BorrowedKeys&& o) noexcept
    : refs_(std::move(o.refs_)),
      views_(std::move(o.views_)),
      slabs_(std::move(o.slabs_)),
      stretches_(std::move(o.stretches_)),
      slab_at_(o.slab_at_),
      slab_left_(o.slab_left_),
      copy_short_(o.copy_short_) {
  o.refs_.clear();
  o.views_.clear();
  o.slabs_.clear();
  o.stretches_.clear();
  o.slab_at_ = nullptr;
  o.slab_left_ = 0;
}

BorrowedKeys& BorrowedKeys::operator=(BorrowedKeys&& o) noexcept {
  if (this != &o) {
    clear();
    refs_ = std::move(o.refs_);
    views_ = std::move(o.views_);
    slabs_ = std::move(o.slabs_);
    stretches_ = std::move(o.stretches_);
    slab_at_ = o.slab_at_;
    slab_left_ = o.slab_left_;
    copy_short_ = o.copy_short_;
    o.refs_.clear();
    o.views_.clear();
    o.slabs_.clear();
    o.stretches_.clear();
    o.slab_at_ = nullptr;
    o.slab_left_ = 0;
  }
  return *this;
}

std::string_view BorrowedKeys::copied(std::string_view v) {
  // Below the allocator's mapping threshold, so that slabs are reused
  // between batches rather than mapped afresh.
  constexpr std::size_t SLAB = std::size_t{64} << 10;
  if (slab_left_ < v.size()) {
    slabs_.push_back(std::make_unique_for_overwrite<char[]>(SLAB));
    slab_at_ = slabs_.back().get();
    slab_left_ = SLAB;
  }
  char* at = slab_at_;
  if (!v.empty()) std::memcpy(at, v.data(), v.size());
  slab_at_ += v.size();
  slab_left_ -= v.size();
  return std::string_view(at, v.size());
}

std::size_t BorrowedKeys::push(PyObject* owned_item) {
  // Taken in attached, from an iterator that has just handed the item over,
  // and nothing here lets the interpreter go (so no forced unwind passes
  // through): the reference is released plainly, with none of Ref's
  // question whether this thread may. Asked for every key of a batch, that
  // question cost short keys a tenth of their take-in.
  struct Owned {
    PyObject* p;
    ~Owned() { Py_XDECREF(p); }
  } item{owned_item};
  std::string_view v = str_view(item.p);
  if (copy_short_ && v.size() < SHORT_KEY) {
    views_.push_back(copied(v));
    return 0;
  }
  refs_.push_back(item.p);
  try {
    views_.push_back(v);
  } catch (...) {
    refs_.pop_back();
    throw;
  }
  item.p = nullptr;
  return v.size();
}

void BorrowedKeys::reserve_hint(Py_ssize_t hint, bool exact) {
  const std::size_t n = reserve_count(hint, exact);
  if (n == 0) return;
  refs_.reserve(n);
  views_.reserve(n);
}

void BorrowedKeys::clear() noexcept {
  if (may_release())  // else the thread is ending (see may_release())
    for (PyObject* o : refs_) Py_DECREF(o);
  refs_.clear();
  views_.clear();
  slabs_.clear();
  stretches_.clear();
  slab_at_ = nullptr;
  slab_left_ = 0;
}

BorrowedKeys collect_strs(PyObject* iterable) {
  BorrowedKeys keys;
  keys.reserve_hint(length_hint(iterable), exact_container(iterable));
  fill(keys, iterable);
  return keys;
}

std::vector<hash::HashPair> collect_pairs(PyObject* iterable) {
  std::vector<hash::HashPair> pairs;
  pairs.reserve(reserve_count(length_hint(iterable), exact_container(iterable)));
  BorrowedKeys batch;
  batch.reserve_hint(KEY_BATCH, true);
  Ref it = Ref::check(PyObject_GetIter(iterable));
  bool ended = false;
  while (!ended) {
    batch.clear();
    asks::asked();
    if (PyErr_CheckSignals() < 0) throw_error_set();
    std::size_t bytes = 0;
    while (batch.size() < KEY_BATCH && bytes < KEY_BATCH_BYTES) {
      PyObject* item = PyIter_Next(it.get());
      if (!item) {
        if (PyErr_Occurred()) throw_error_set();
        ended = true;
        break;
      }
      batch.push(item);
      bytes += batch[batch.size() - 1].size();
    }
    if (batch.empty()) break;
    detached([&] { hash_engine::append_hashes(batch.views(), pairs); });
  }
  return pairs;
}

void require_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) raise_type_error("'" + type_name(o) + "' object is not an instance of 'Sequence'");
}

BorrowedKeys key_batch(PyObject* keys) {
  require_sequence(keys);
  BorrowedKeys out;
  out.copy_short();
  out.reserve_hint(length_hint(keys), exact_container(keys));
  // Items are taken through an iterator as strong references: a list that
  // another thread changes meanwhile never leaves us a dangling item.
  fill(out, keys);
  return out;
}

KeyStream::KeyStream(PyObject* iterable) : iter_(Ref::check(PyObject_GetIter(iterable))) {}

void KeyStream::raise_parked() {
  Py_INCREF(parked_.get());
  restore_raised_exception(parked_.get());
  throw_error_set();
}

PyObject* KeyStream::next_item() {
  if (parked_) raise_parked();
  if (ended_) return nullptr;
  if (owed_ >= LOOK_KEYS) {
    owed_ = 0;
    asks::asked();
    if (PyErr_CheckSignals() < 0) {
      parked_ = Ref(take_raised_exception());
      raise_parked();
    }
  }
  PyObject* item = PyIter_Next(iter_.get());
  if (!item) {
    if (PyErr_Occurred()) {
      parked_ = Ref(take_raised_exception());
      raise_parked();
    }
    ended_ = true;
  }
  return item;
}

std::string_view KeyStream::checked(PyObject* item) {
  try {
    const std::string_view key = str_view(item);
    owed_ += 1 + key.size() / 16;
    return key;
  } catch (const PyErrorSet&) {
    parked_ = Ref(take_raised_exception());
    raise_parked();
  }
}

bool KeyStream::next(std::string& key) {
  Ref item(next_item());
  if (!item) return false;
  std::string_view v = checked(item.get());
  key.assign(v.data(), v.size());
  return true;
}

std::uint64_t KeyStream::skip(std::uint64_t n) {
  std::uint64_t taken = 0;
  for (; taken < n; ++taken) {
    Ref item(next_item());
    if (!item) break;
    checked(item.get());
  }
  return taken;
}

}  // namespace quorvale::python
