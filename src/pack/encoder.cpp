// pack/encoder.cpp: (to be written)
