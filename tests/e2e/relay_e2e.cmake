# Relay mode end to end (Linux): the real relay, host and viewer on loopback, each X program on
# a private Xvfb; the Windows host and viewer under Wine when the Windows run names them.
find_package(X11 REQUIRED)
rd_add_e2e(relay_e2e LIBS platform X11::X11 PROGRAMS relay viewer host TIMEOUT 300)
