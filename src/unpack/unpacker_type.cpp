// unpack/unpacker_type.cpp: the Unpacker type (placeholder until the streaming side lands).
#include "unpack/unpack.h"

namespace varnoth::unpack {

int unpacker_ready(PyObject *) noexcept { return 0; }
int unpacker_install_methods() noexcept { return 0; }

} // namespace varnoth::unpack
