// unpack/state_machine.cpp: (to be written)
