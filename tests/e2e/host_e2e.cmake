# The host's end-to-end tests (Linux): the real host on private Xvfb servers, and host.exe
# under Wine when RD_WINDOWS_BIN_DIR and RD_WINEPREFIX name the Windows build and a prefix.
# Each host runs in a network namespace of its own, so they need no lock on port 6543.
find_package(X11 REQUIRED)
add_executable(host_e2e ${CMAKE_CURRENT_LIST_DIR}/host_e2e_test.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/host_wine_e2e_test.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/host_e2e_client.cpp)
target_link_libraries(host_e2e PRIVATE rd_test_support protocol codec X11::X11 rd_gtest_main
                                       rd_options)
if(TARGET host)
    add_dependencies(host_e2e host)
endif()
include(GoogleTest)
gtest_discover_tests(host_e2e DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 300)
