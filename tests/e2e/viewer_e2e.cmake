# The viewer's end-to-end tests (Linux): the real host and viewer on private Xvfb servers.
# They use the host's fixed port 6543, so they hold the lock every test of that port takes.
find_package(X11 REQUIRED)
add_executable(viewer_e2e ${CMAKE_CURRENT_LIST_DIR}/viewer_e2e_test.cpp)
target_link_libraries(viewer_e2e PRIVATE rd_test_support X11::X11 rd_gtest_main rd_options)
foreach(program viewer host)
    if(TARGET ${program})
        add_dependencies(viewer_e2e ${program})
    endif()
endforeach()
include(GoogleTest)
gtest_discover_tests(viewer_e2e DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS e2e RESOURCE_LOCK port6543 TIMEOUT 300)
