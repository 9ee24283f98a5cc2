# A relay fleet end to end (Linux): three relay nodes, a real redis-server and a real HAProxy
# running the README's haproxy.cfg, with the real host program registered through it.
add_executable(fleet_e2e ${CMAKE_CURRENT_LIST_DIR}/fleet_e2e_test.cpp)
target_link_libraries(fleet_e2e PRIVATE rd_test_support protocol platform rd_gtest_main rd_options)
target_compile_definitions(fleet_e2e PRIVATE RD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
foreach(program relay host)
    if(TARGET ${program})
        add_dependencies(fleet_e2e ${program})
    endif()
endforeach()
include(GoogleTest)
gtest_discover_tests(fleet_e2e DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 300)
