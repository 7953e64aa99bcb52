// unpack/builders.cpp: (to be written)
