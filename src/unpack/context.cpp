// unpack/context.cpp: (to be written)
