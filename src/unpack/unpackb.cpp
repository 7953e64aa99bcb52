// unpack/unpackb.cpp: one-shot decoding (placeholder until the decoder lands).
#include "unpack/unpack.h"

namespace varnoth::unpack {

// None means "not available yet"; the module frame then binds nothing.
PyObject *make_default_read_extended_type(PyObject *) noexcept { return Py_NewRef(Py_None); }
PyObject *make_unpackb(PyObject *) noexcept { return Py_NewRef(Py_None); }

} // namespace varnoth::unpack
