# The programs' command lines (Linux): help, version, warnings, the relay's strict options,
# IPv6 addresses and the viewer's connect timeout, against the real binaries. Each program that
# could listen or connect runs in a network namespace of its own.
rd_add_e2e(command_line_e2e PROGRAMS relay viewer host TIMEOUT 300)
