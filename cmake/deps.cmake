# Third-party dependencies. Linux uses Debian's packages; the Windows cross build compiles
# LZ4, libsodium and GoogleTest from source with the cross compiler (see cmake/lz4_source.cmake
# and cmake/sodium_source.cmake).
find_package(Threads REQUIRED)

if(WIN32)
    include(lz4_source)
    include(sodium_source)
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
    add_library(rd_lz4 INTERFACE)
    target_link_libraries(rd_lz4 INTERFACE PkgConfig::LZ4)
    # Secure sessions: ristretto255, SHA-512, Argon2id and secretstream.
    pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
    add_library(rd_sodium INTERFACE)
    target_link_libraries(rd_sodium INTERFACE PkgConfig::SODIUM)
endif()

if(RD_TESTS AND NOT RD_FUZZ)
    if(WIN32)
        set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
        add_library(rd_gtest_main INTERFACE)
        target_link_libraries(rd_gtest_main INTERFACE gtest_main gmock)
    else()
        find_package(GTest REQUIRED)
        add_library(rd_gtest_main INTERFACE)
        target_link_libraries(rd_gtest_main INTERFACE GTest::gtest_main GTest::gmock)
    endif()
endif()
