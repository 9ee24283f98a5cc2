# The PROXY protocol header parser and the trusted-balancer list: pure code on network input,
# with no Asio, built on every platform and by the fuzz configuration (which builds no other
# part of the relay).
set(rd_relay_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(relay_proxy ${rd_relay_dir}/ip_address.cpp ${rd_relay_dir}/proxy_header.cpp)
target_include_directories(relay_proxy PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(relay_proxy PUBLIC platform PRIVATE rd_options)
