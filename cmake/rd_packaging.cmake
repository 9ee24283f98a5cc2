# Installing and packaging.
#
# Linux: each program is an install component and a Debian package of its own, so that a relay
# server gets no X11 or SDL and a viewer no Redis client:
#   rdesk-relay   bin/rdesk-relay, its systemd unit rdesk-relay.service, the conffile
#                 /etc/default/rdesk-relay, and maintainer scripts that enable and start it
#   rdesk-host    bin/rdesk-host
#   rdesk-viewer  bin/rdesk-viewer
# (a bare "host" would clash with bind9-host's /usr/bin/host). Each has a manual page made from
# its --help at build time, and the README, licence, copyright and changelog in
# share/doc/<package>. "cmake --install" installs all three; the unit's paths follow the prefix.
# Windows: host.exe, viewer.exe and relay.exe with a short text of the three commands and the
# licence; CPack makes a .zip. Programs are stripped as they are installed.
include(GNUInstallDirs)

set(RD_PACKAGE rdesk)
set(rd_programs "")
foreach(program host viewer relay)
    if(TARGET ${program})
        list(APPEND rd_programs ${program})
    endif()
endforeach()

# One line for the manual page's NAME and the package's synopsis.
set(rd_summary_host "показывает экран этого компьютера зрителю и выполняет его ввод")
set(rd_summary_viewer "показывает экран хоста в окне и передаёт ему мышь и клавиатуру")
set(rd_summary_relay "сервер-посредник: соединяет хосты и зрителей по ID и паролю")

if(WIN32)
    set(rd_bin_dir .)
else()
    set(rd_bin_dir ${CMAKE_INSTALL_BINDIR})
endif()

foreach(program ${rd_programs})
    if(WIN32)
        set(name ${program}.exe)
    else()
        set(name ${RD_PACKAGE}-${program})
    endif()
    install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${rd_bin_dir} RENAME ${name}
            COMPONENT ${program})
    if(CMAKE_STRIP)
        # As dh_strip does: no symbols, no .comment or .note section.
        install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all
                          --remove-section=.comment --remove-section=.note
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${rd_bin_dir}/${name}\"
                      COMMAND_ERROR_IS_FATAL ANY)"
                COMPONENT ${program})
    endif()
endforeach()

if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows-commands.txt DESTINATION . RENAME README.txt)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
    install(FILES ${PROJECT_SOURCE_DIR}/NOTICE DESTINATION . RENAME NOTICE.txt)
else()
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
    # Debian wants the changelog compressed, reproducibly (no name, no time stamp).
    set(rd_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
    execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                    OUTPUT_FILE ${rd_changelog} COMMAND_ERROR_IS_FATAL ANY)

    set(rd_manpages "")
    foreach(program ${rd_programs})
        set(name ${RD_PACKAGE}-${program})
        set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${name})
        install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/NOTICE
                      ${PROJECT_SOURCE_DIR}/packaging/copyright ${rd_changelog}
                DESTINATION ${doc_dir} COMPONENT ${program})

        # The manual page, made from the program's --help whenever the program changes.
        set(others ${rd_programs})
        list(REMOVE_ITEM others ${program})
        list(TRANSFORM others PREPEND ${RD_PACKAGE}-)
        set(page ${CMAKE_BINARY_DIR}/packaging/man/${name}.1.gz)
        add_custom_command(
            OUTPUT ${page}
            COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${name}
                    "-DSUMMARY=${rd_summary_${program}}" "-DSEE_ALSO=${others}"
                    -DVERSION=${PROJECT_VERSION} -DOUT=${page}
                    -P ${PROJECT_SOURCE_DIR}/cmake/rd_manpage.cmake
            DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/rd_manpage.cmake
            COMMENT "Manual page ${name}(1) from ${name} --help"
            VERBATIM)
        list(APPEND rd_manpages ${page})
        install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${program})
    endforeach()
    add_custom_target(manpages ALL DEPENDS ${rd_manpages})

    if(TARGET relay)
        install(CODE "set(RD_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
                      set(RD_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
                      set(RD_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
                      set(RD_DOCDIR \"${CMAKE_INSTALL_DATADIR}/doc/${RD_PACKAGE}-relay\")
                      include(\"${PROJECT_SOURCE_DIR}/cmake/rd_install_relay.cmake\")"
                COMPONENT relay)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/rdesk-relay.lintian-overrides
                DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${RD_PACKAGE}-relay
                COMPONENT relay)
    endif()
endif()

set(CPACK_PACKAGE_NAME ${RD_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Remote Desktop")
set(CPACK_PACKAGE_CONTACT "Remote Desktop developers <rdesk@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(WIN32)
    # One zip of all three programs.
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen sharing over TCP: host, viewer and relay server")
    set(CPACK_PACKAGE_FILE_NAME ${RD_PACKAGE}-${PROJECT_VERSION}-windows-x86_64)
else()
    set(CPACK_GENERATOR DEB)
    # Each package's synopsis is the first line of its description (CPack would put a
    # CPACK_PACKAGE_DESCRIPTION_SUMMARY before every one of them, so there is none).
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL ${rd_programs})
    # Installed with DESTDIR and the prefix /usr, so that the unit gets the package's paths and
    # the conffile lands in /etc.
    set(CPACK_SET_DESTDIR ON)
    set(CPACK_INSTALL_PREFIX /usr)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SOURCE ${RD_PACKAGE})
    set(CPACK_DEBIAN_PACKAGE_SECTION net)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://rdesk.example.org/")
    # 0.2.0 shipped the three programs in one package, "rdesk".
    set(CPACK_DEBIAN_PACKAGE_BREAKS "${RD_PACKAGE} (<< 0.2.1~)")
    set(CPACK_DEBIAN_PACKAGE_REPLACES "${RD_PACKAGE} (<< 0.2.1~)")

    set(rd_description_host
        "rdesk-host shares this computer's screen (X11) with rdesk-viewer and replays
the viewer's mouse and keyboard, either to viewers that connect to it directly
on the local network or, registered under an ID and password, through a relay
server.")
    set(rd_description_viewer
        "rdesk-viewer shows the screen of an rdesk-host in a window and sends it the
mouse and keyboard, connecting directly on the local network or by the host's
ID and password through a relay server.")
    set(rd_description_relay
        "rdesk-relay pairs rdesk-host and rdesk-viewer programs that cannot reach each
other directly: a host registers under an ID, a viewer names the ID and its
password, and the relay passes their session in both directions. Several relays
can share one directory in Redis behind one load balancer. Comes with a
hardened systemd unit, rdesk-relay.service, enabled and started on install; its
options are in /etc/default/rdesk-relay.")
    set(rd_synopsis_host "remote desktop: share this screen with a viewer")
    set(rd_synopsis_viewer "remote desktop: view and control a shared screen")
    set(rd_synopsis_relay "remote desktop: relay server pairing hosts and viewers")
    foreach(program ${rd_programs})
        string(TOUPPER ${program} P)
        set(CPACK_DEBIAN_${P}_PACKAGE_NAME ${RD_PACKAGE}-${program})
        set(CPACK_DEBIAN_${P}_FILE_NAME DEB-DEFAULT)
        set(CPACK_DEBIAN_${P}_DESCRIPTION
            "${rd_synopsis_${program}}\n${rd_description_${program}}")
    endforeach()
    set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
        ${PROJECT_SOURCE_DIR}/packaging/deb/prerm ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
endif()
include(CPack)
