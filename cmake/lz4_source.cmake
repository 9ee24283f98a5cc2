# Placeholder: the cross build's LZ4 library is built from Debian's lz4 source package.
message(FATAL_ERROR "lz4_source.cmake not written yet")
