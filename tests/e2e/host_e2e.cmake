# The host's end-to-end tests (Linux): the real host on private Xvfb servers, each inside a
# network namespace of its own, so they need no lock on port 6543; and host.exe under Wine
# (when RD_WINDOWS_BIN_DIR and RD_WINEPREFIX name the Windows build and a prefix), which
# listens on the machine's port 6543 and so holds its lock.
find_package(X11 REQUIRED)
include(GoogleTest)
add_library(host_e2e_client STATIC ${CMAKE_CURRENT_LIST_DIR}/host_e2e_client.cpp)
target_link_libraries(host_e2e_client PUBLIC rd_test_common protocol codec X11::X11 PRIVATE rd_options)

add_executable(host_e2e ${CMAKE_CURRENT_LIST_DIR}/host_e2e_test.cpp)
target_link_libraries(host_e2e PRIVATE host_e2e_client rd_test_support rd_gtest_main rd_options)
if(TARGET host)
    add_dependencies(host_e2e host)
endif()
gtest_discover_tests(host_e2e DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 300)

add_executable(host_wine_e2e ${CMAKE_CURRENT_LIST_DIR}/host_wine_e2e_test.cpp)
target_link_libraries(host_wine_e2e PRIVATE host_e2e_client rd_test_support rd_gtest_main
                                            rd_options)
gtest_discover_tests(host_wine_e2e DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS e2e RESOURCE_LOCK port6543 TIMEOUT 300)
