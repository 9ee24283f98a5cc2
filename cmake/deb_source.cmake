# rd_fetch_deb_source(PACKAGE WORK MARKER): Debian's source package PACKAGE unpacked into
# WORK/src at configure time (fetch_deb_source.sh), unless MARKER, a file of the unpacked
# source, exists already: a later configure of the same build folder reuses the download
# without the network. A failed fetch stops the configure with the fetch's own log.
set(RD_DEB_SOURCE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/fetch_deb_source.sh)
function(rd_fetch_deb_source package work marker)
    if(EXISTS ${marker})
        return()
    endif()
    message(STATUS "Fetching Debian's ${package} source package into ${work}")
    file(MAKE_DIRECTORY ${work})
    execute_process(
        COMMAND bash ${RD_DEB_SOURCE_SCRIPT} ${work} ${package}
        RESULT_VARIABLE rc
        OUTPUT_FILE ${work}/fetch.log
        ERROR_FILE ${work}/fetch.log)
    if(NOT rc EQUAL 0 OR NOT EXISTS ${marker})
        file(READ ${work}/fetch.log log)
        message(FATAL_ERROR "Could not fetch Debian's ${package} source package:\n${log}")
    endif()
endfunction()
