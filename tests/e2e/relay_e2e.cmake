# Relay mode end to end (Linux): the real relay, host and viewer on loopback, each X program on
# a private Xvfb; the Windows host and viewer under Wine when the Windows run names them.
find_package(X11 REQUIRED)
add_executable(relay_e2e ${CMAKE_CURRENT_LIST_DIR}/relay_e2e_test.cpp)
target_link_libraries(relay_e2e PRIVATE rd_test_support platform X11::X11 rd_gtest_main rd_options)
foreach(program relay viewer host)
    if(TARGET ${program})
        add_dependencies(relay_e2e ${program})
    endif()
endforeach()
include(GoogleTest)
gtest_discover_tests(relay_e2e DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 300)
