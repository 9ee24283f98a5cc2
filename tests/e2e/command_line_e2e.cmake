# The programs' command lines (Linux): help, version, warnings, the relay's strict options,
# IPv6 addresses and the viewer's connect timeout, against the real binaries. Each program that
# could listen or connect runs in a network namespace of its own.
add_executable(command_line_e2e ${CMAKE_CURRENT_LIST_DIR}/command_line_e2e_test.cpp)
target_link_libraries(command_line_e2e PRIVATE rd_test_support rd_gtest_main rd_options)
foreach(program relay viewer host)
    if(TARGET ${program})
        add_dependencies(command_line_e2e ${program})
    endif()
endforeach()
include(GoogleTest)
gtest_discover_tests(command_line_e2e DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 300)
