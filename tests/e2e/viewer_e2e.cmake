# The viewer's end-to-end tests (Linux): the real host and viewer on private Xvfb servers.
# They use the host's fixed port 6543, so they hold the lock every test of that port takes.
find_package(X11 REQUIRED)
rd_add_e2e(viewer_e2e LIBS X11::X11 PROGRAMS viewer host TIMEOUT 300 LOCK port6543)
