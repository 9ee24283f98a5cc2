# The clipboard of a secure session end to end (Linux): the real host and viewer, each on a
# private Xvfb, with xclip as the X client that copies and pastes on either side.
find_package(X11 REQUIRED COMPONENTS Xfixes)
rd_add_e2e(clipboard_e2e LIBS protocol platform X11::X11 X11::Xfixes PROGRAMS viewer host
    TIMEOUT 600)
