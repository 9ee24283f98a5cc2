# Install-time part of the relay's installation (included by install(CODE)): the unit and the
# options file, their paths taken from the prefix the installation actually uses, so that
# "cmake --install build/linux" (/usr/local) gets ExecStart=/usr/local/bin/rdesk-relay and the
# .deb (/usr) gets /usr/bin/rdesk-relay.
#
# Set by the caller: RD_SOURCE_DIR, RD_BINARY_DIR, RD_BINDIR and RD_DOCDIR (relative to the
# prefix). The system's configuration directory follows GNU's rule: /etc for the prefix /usr,
# PREFIX/etc for any other. The unit goes where systemd looks for one: /usr/lib/systemd/system,
# or /usr/local/lib/systemd/system for the prefix /usr/local.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
    set(RD_SYSCONFDIR /etc)
else()
    set(RD_SYSCONFDIR "${prefix}/etc")
endif()
set(RD_BINDIR "${prefix}/${RD_BINDIR}")
set(RD_DOCDIR "${prefix}/${RD_DOCDIR}")

set(staged "${RD_BINARY_DIR}/packaging/install${prefix}")
configure_file("${RD_SOURCE_DIR}/packaging/rdesk-relay.service.in"
               "${staged}/rdesk-relay.service" @ONLY)
configure_file("${RD_SOURCE_DIR}/packaging/rdesk-relay.default.in" "${staged}/rdesk-relay" @ONLY)

file(INSTALL "${staged}/rdesk-relay.service" DESTINATION "${prefix}/lib/systemd/system"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The options file is the operator's: a package marks it a conffile, and a plain installation
# never writes over one that exists.
set(options_file "$ENV{DESTDIR}${RD_SYSCONFDIR}/default/rdesk-relay")
if(EXISTS "${options_file}")
    message(STATUS "Keeping: ${options_file}")
else()
    file(INSTALL "${staged}/rdesk-relay" DESTINATION "${RD_SYSCONFDIR}/default"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
