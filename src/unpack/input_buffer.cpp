// unpack/input_buffer.cpp: (to be written)
