# The cross build's LZ4: Debian's lz4 source package (the same release as the Linux build's
# liblz4-dev), fetched at configure time into the build folder and compiled with the cross
# compiler. Only the block format is built: lib/lz4.c and its high-compression encoder
# lib/lz4hc.c. The download is kept: a later configure of the same build folder reuses it
# without the network.
set(RD_LZ4_VERSION 1.9.4)
set(rd_lz4_work ${CMAKE_BINARY_DIR}/_deps/lz4)
set(rd_lz4_src ${rd_lz4_work}/src)

include(${CMAKE_CURRENT_LIST_DIR}/deb_source.cmake)
rd_fetch_deb_source(lz4 ${rd_lz4_work} ${rd_lz4_src}/lib/lz4.c)

# The library's own version macros must match the release the Linux build links.
file(STRINGS ${rd_lz4_src}/lib/lz4.h rd_lz4_version_lines
     REGEX "^#define LZ4_VERSION_(MAJOR|MINOR|RELEASE) +[0-9]+")
set(rd_lz4_found "")
foreach(part MAJOR MINOR RELEASE)
    foreach(line ${rd_lz4_version_lines})
        if(line MATCHES "LZ4_VERSION_${part} +([0-9]+)")
            list(APPEND rd_lz4_found ${CMAKE_MATCH_1})
        endif()
    endforeach()
endforeach()
list(JOIN rd_lz4_found "." rd_lz4_found)
if(NOT rd_lz4_found VERSION_EQUAL RD_LZ4_VERSION)
    message(FATAL_ERROR "lz4 source in ${rd_lz4_src} is ${rd_lz4_found}, expected ${RD_LZ4_VERSION}")
endif()
file(READ ${rd_lz4_src}/.dsc-name rd_lz4_dsc)
string(STRIP "${rd_lz4_dsc}" rd_lz4_dsc)
message(STATUS "LZ4 ${rd_lz4_found} from ${rd_lz4_dsc}")

add_library(rd_lz4 STATIC ${rd_lz4_src}/lib/lz4.c ${rd_lz4_src}/lib/lz4hc.c)
target_include_directories(rd_lz4 SYSTEM PUBLIC ${rd_lz4_src}/lib)
