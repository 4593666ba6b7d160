# The main executable `tarnwick`.
