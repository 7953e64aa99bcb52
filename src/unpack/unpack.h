// unpack/unpack.h: what the unpacking unit offers the module frame.
#pragma once

#include "common/python.h"

namespace varnoth::unpack {

// Readies the Unpacker type and binds it as the module attribute `Unpacker`.
[[nodiscard]] int unpacker_ready(PyObject *module) noexcept;

// Finishes the Unpacker type's namespace (its methods).
[[nodiscard]] int unpacker_install_methods() noexcept;

// Create the module functions; each returns a new reference or null.
[[nodiscard]] PyObject *make_default_read_extended_type(PyObject *module) noexcept;
[[nodiscard]] PyObject *make_unpackb(PyObject *module) noexcept;

} // namespace varnoth::unpack
