# Secure sessions end to end (Linux): the real host, viewer and relay on loopback, each X program
# on a private Xvfb, with a capturing proxy of the test's own in each connection.
find_package(X11 REQUIRED)
add_executable(secure_e2e ${CMAKE_CURRENT_LIST_DIR}/secure_e2e_test.cpp)
target_link_libraries(secure_e2e PRIVATE rd_test_support protocol secure platform X11::X11 rd_gtest_main
                                         rd_options)
foreach(program relay viewer host)
    if(TARGET ${program})
        add_dependencies(secure_e2e ${program})
    endif()
endforeach()
include(GoogleTest)
gtest_discover_tests(secure_e2e DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 600)
