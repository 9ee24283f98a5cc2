# A relay fleet end to end (Linux): three relay nodes, a real redis-server and a real HAProxy
# running the README's haproxy.cfg, with the real host program registered through it.
rd_add_e2e(fleet_e2e LIBS protocol platform PROGRAMS relay host TIMEOUT 300)
target_compile_definitions(fleet_e2e PRIVATE RD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
