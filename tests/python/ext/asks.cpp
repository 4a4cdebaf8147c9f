// A test-only module: every class and function of quorvale._core over the
// binding built with its asks recorded (python/asks.hpp), and two functions
// that read the record:
//   reset()    forgets every stretch; the calling thread starts one
//   longest()  the longest stretch of one thread's CPU time between two
//              asks since the reset, in seconds
// Built with the C++ tests and never installed.
#include "python/asks.hpp"
#include "python/frame.hpp"
#include "python/registry.hpp"

#ifndef QUORVALE_RECORD_ASKS
#error "the _asks module is built over the binding that records its asks"
#endif

using namespace quorvale::python;

namespace {

PyObject* ft_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    read_args(no_params("reset"), args, nargs, kw, nullptr);
    asks::reset();
    Py_RETURN_NONE;
  });
}

PyObject* ft_longest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    read_args(no_params("longest"), args, nargs, kw, nullptr);
    return PyFloat_FromDouble(static_cast<double>(asks::longest_ns()) / 1e9);
  });
}

PyMethodDef methods[] = {
    {"reset", fastcall(ft_reset), FASTCALL_KW, "reset()\n--\n\n"},
    {"longest", fastcall(ft_longest), FASTCALL_KW, "longest()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// As the module's own exec registers them: every class and function.
int exec(PyObject* module) {
  return boundary_int([&] {
    for (const Registration& r : registrations()) {
      if (r.type) {
        PyObject* type = r.type();
        if (!type) throw_error_set();
        Py_INCREF(type);
        if (PyModule_AddObject(module, r.name, type) < 0) {
          Py_DECREF(type);
          throw_error_set();
        }
      } else {
        Ref name = Ref::check(PyModule_GetNameObject(module));
        Ref function = Ref::check(PyCFunction_NewEx(r.function, module, name.get()));
        if (PyModule_AddObject(module, r.name, function.get()) < 0) throw_error_set();
        function.release();
      }
    }
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
#ifdef Py_MOD_GIL_NOT_USED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_asks", "", 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__asks(void) { return PyModuleDef_Init(&def); }
