// pack/buffer.cpp: (to be written)
