# rd_windows_resources(target [DESCRIPTION text]): attaches the application manifest
# (DPI-aware, per monitor where the system knows it; runs as the invoking user, Windows 10 and later) and the version resource
# (file and product version = the project version) to a Windows program. Does nothing on
# other platforms.
function(rd_windows_resources target)
    if(NOT WIN32)
        return()
    endif()
    cmake_parse_arguments(R "" "DESCRIPTION" "" ${ARGN})
    set(RD_RES_NAME ${target})
    if(R_DESCRIPTION)
        set(RD_RES_DESCRIPTION "${R_DESCRIPTION}")
    else()
        set(RD_RES_DESCRIPTION "Remote Desktop ${target}")
    endif()
    set(RD_RES_VERSION ${PROJECT_VERSION})
    set(RD_RES_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
    set(RD_RES_VERSION_COMMAS
        ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
    set(RD_RES_MANIFEST ${out}/${target}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/app.manifest.in ${RD_RES_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/version.rc.in ${out}/${target}.rc @ONLY)
    # windres does not see the manifest as a dependency of the .rc file.
    set_source_files_properties(${out}/${target}.rc PROPERTIES OBJECT_DEPENDS ${RD_RES_MANIFEST})
    target_sources(${target} PRIVATE ${out}/${target}.rc)
endfunction()
