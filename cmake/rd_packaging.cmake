# Installing and packaging.
#
# Linux: `cmake --install` puts the three programs in bin/ under the names rdesk-host,
# rdesk-viewer and rdesk-relay (a bare "host" would clash with bind9-host's /usr/bin/host), the
# relay's systemd unit as rdesk-relay.service, and the README; CPack makes the .deb "rdesk".
# Windows: host.exe, viewer.exe and relay.exe with a short text of the three commands; CPack
# makes a .zip. Programs are stripped as they are installed.
include(GNUInstallDirs)

set(RD_PACKAGE rdesk)
if(WIN32)
    set(rd_bin_dir .)
else()
    set(rd_bin_dir ${CMAKE_INSTALL_BINDIR})
endif()

foreach(program host viewer relay)
    if(NOT TARGET ${program})
        continue()
    endif()
    if(WIN32)
        set(name ${program}.exe)
    else()
        set(name ${RD_PACKAGE}-${program})
    endif()
    install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${rd_bin_dir} RENAME ${name})
    if(CMAKE_STRIP)
        install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${rd_bin_dir}/${name}\"
                      COMMAND_ERROR_IS_FATAL ANY)")
    endif()
endforeach()

if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows-commands.txt DESTINATION . RENAME README.txt)
else()
    set(rd_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${RD_PACKAGE})
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
            DESTINATION ${rd_doc_dir})
    # Debian wants the changelog compressed, reproducibly (no name, no time stamp).
    set(rd_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
    execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                    OUTPUT_FILE ${rd_changelog} COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${rd_changelog} DESTINATION ${rd_doc_dir})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/relay.service
            DESTINATION lib/systemd/system RENAME ${RD_PACKAGE}-relay.service)
endif()

set(CPACK_PACKAGE_NAME ${RD_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Remote Desktop")
set(CPACK_PACKAGE_CONTACT "Remote Desktop developers <rdesk@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen sharing over TCP: host, viewer and relay server")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME ${RD_PACKAGE}-${PROJECT_VERSION}-windows-x86_64)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION net)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "rdesk-host shares this computer's screen and replays the viewer's mouse and
keyboard; rdesk-viewer shows a host's screen in a window; rdesk-relay pairs
hosts and viewers that cannot reach each other directly. The relay comes with
a systemd unit, rdesk-relay.service.")
endif()
include(CPack)
