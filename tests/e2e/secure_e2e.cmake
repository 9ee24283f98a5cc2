# Secure sessions end to end (Linux): the real host, viewer and relay on loopback, each X program
# on a private Xvfb, with a capturing proxy of the test's own in each connection.
find_package(X11 REQUIRED)
rd_add_e2e(secure_e2e LIBS protocol secure platform X11::X11 PROGRAMS relay viewer host
    TIMEOUT 600)
