# Hardening of the Linux programs, as Debian builds its packages: position-independent
# executables, fortified libc calls, and a read-only GOT bound at start-up (full RELRO).
# _FORTIFY_SOURCE needs an optimising build and gets in the way of the sanitizers, so Debug
# builds (linux-asan) go without it. Windows and the fuzz targets are untouched.
if(WIN32 OR RD_FUZZ)
    return()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(LINKER:-z,relro LINKER:-z,now)
