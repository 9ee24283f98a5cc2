# rd_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2)
# One gtest executable per test folder. Registered with CTest (by gtest discovery on the
# native build) and collected into RD_TEST_BINARIES for the Wine runner on the cross build.
function(rd_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} rd_gtest_main rd_options)
    if(CMAKE_CROSSCOMPILING)
        set_property(GLOBAL APPEND PROPERTY RD_TEST_BINARIES ${T_NAME})
    else()
        include(GoogleTest)
        # The suppressions matter only under LeakSanitizer; other builds ignore the variable.
        gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
            ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
    endif()
endfunction()
