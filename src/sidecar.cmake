# Session server supervision: library tw_sidecar (sidecar.cpp, poison mutex, wait_for_server).
