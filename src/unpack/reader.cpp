// unpack/reader.cpp: (to be written)
