# The cross build's libsodium: Debian's libsodium source package (the same release as the Linux
# build's libsodium-dev), fetched at configure time into the build folder and compiled with the
# cross compiler as a static library. Debian's source carries no generated configure script, so
# the library is built here from its C files with the settings its configure would pick for
# x86-64 with gcc: the SSE/AVX intrinsics files (each enables its own instruction set with a
# target pragma and is chosen at run time by CPU detection) and 128-bit integer arithmetic.
# The assembly-only implementations are left out; their portable twins are used. The download is
# kept: a later configure of the same build folder reuses it without the network.
set(RD_SODIUM_VERSION 1.0.18)
set(rd_sodium_work ${CMAKE_BINARY_DIR}/_deps/libsodium)
set(rd_sodium_src ${rd_sodium_work}/src)
set(rd_sodium_lib ${rd_sodium_src}/src/libsodium)

include(${CMAKE_CURRENT_LIST_DIR}/deb_source.cmake)
rd_fetch_deb_source(libsodium ${rd_sodium_work} ${rd_sodium_lib}/include/sodium.h)

# The release named by configure.ac must match the one the Linux build links.
file(STRINGS ${rd_sodium_src}/configure.ac rd_sodium_init REGEX "^AC_INIT\\(")
if(NOT rd_sodium_init MATCHES "\\[libsodium\\],[ ]*\\[([0-9.]+)\\]")
    message(FATAL_ERROR "No version found in ${rd_sodium_src}/configure.ac")
endif()
set(rd_sodium_found ${CMAKE_MATCH_1})
if(NOT rd_sodium_found VERSION_EQUAL RD_SODIUM_VERSION)
    message(FATAL_ERROR "libsodium source in ${rd_sodium_src} is ${rd_sodium_found}, expected ${RD_SODIUM_VERSION}")
endif()
file(STRINGS ${rd_sodium_src}/configure.ac rd_sodium_major REGEX "^SODIUM_LIBRARY_VERSION_MAJOR=")
file(STRINGS ${rd_sodium_src}/configure.ac rd_sodium_minor REGEX "^SODIUM_LIBRARY_VERSION_MINOR=")
string(REGEX REPLACE ".*=" "" SODIUM_LIBRARY_VERSION_MAJOR "${rd_sodium_major}")
string(REGEX REPLACE ".*=" "" SODIUM_LIBRARY_VERSION_MINOR "${rd_sodium_minor}")
set(VERSION ${rd_sodium_found})
set(SODIUM_LIBRARY_MINIMAL_DEF "")
# version.h is generated beside the other public headers, as configure would (the unpacked
# source lives in the build folder).
configure_file(${rd_sodium_lib}/include/sodium/version.h.in ${rd_sodium_lib}/include/sodium/version.h
               @ONLY)
file(READ ${rd_sodium_src}/.dsc-name rd_sodium_dsc)
string(STRIP "${rd_sodium_dsc}" rd_sodium_dsc)
message(STATUS "libsodium ${rd_sodium_found} from ${rd_sodium_dsc}")

file(GLOB_RECURSE rd_sodium_sources ${rd_sodium_lib}/*.c)
add_library(rd_sodium STATIC ${rd_sodium_sources})
target_include_directories(rd_sodium SYSTEM PUBLIC ${rd_sodium_lib}/include)
target_include_directories(rd_sodium PRIVATE ${rd_sodium_lib}/include/sodium)
target_compile_definitions(rd_sodium PUBLIC SODIUM_STATIC
    PRIVATE CONFIGURED=1 NATIVE_LITTLE_ENDIAN=1 HAVE_TI_MODE=1 HAVE_CPUID=1 HAVE__XGETBV=1
            HAVE_ATOMIC_OPS=1 HAVE_MMINTRIN_H=1 HAVE_EMMINTRIN_H=1 HAVE_PMMINTRIN_H=1
            HAVE_TMMINTRIN_H=1 HAVE_SMMINTRIN_H=1 HAVE_AVXINTRIN_H=1 HAVE_AVX2INTRIN_H=1
            HAVE_AVX512FINTRIN_H=1 HAVE_WMMINTRIN_H=1)
# The C library's own warnings are not ours to fix.
target_compile_options(rd_sodium PRIVATE -w -O2)
# CPU detection reads XCR0 with _xgetbv, an XSAVE intrinsic that runtime.c expects configure's
# headers to have declared.
set_source_files_properties(${rd_sodium_lib}/sodium/runtime.c PROPERTIES
                            COMPILE_OPTIONS "-mxsave;-include;immintrin.h")
# randombytes on Windows: RtlGenRandom from advapi32.
target_link_libraries(rd_sodium PUBLIC advapi32)
