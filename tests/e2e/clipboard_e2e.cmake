# The clipboard of a secure session end to end (Linux): the real host and viewer, each on a
# private Xvfb, with xclip as the X client that copies and pastes on either side.
find_package(X11 REQUIRED COMPONENTS Xfixes)
add_executable(clipboard_e2e ${CMAKE_CURRENT_LIST_DIR}/clipboard_e2e_test.cpp)
target_link_libraries(clipboard_e2e PRIVATE rd_test_support protocol platform X11::X11 X11::Xfixes
                                            rd_gtest_main rd_options)
foreach(program viewer host)
    if(TARGET ${program})
        add_dependencies(clipboard_e2e ${program})
    endif()
endforeach()
include(GoogleTest)
gtest_discover_tests(clipboard_e2e DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 600)
