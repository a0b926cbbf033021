# vorel-host installs as its own Debian package (packaging/host/build_deb.sh),
# never inside the desktop program's: every rule here is in the vorel-host
# component and out of the full installation.
install(TARGETS vorel-host RUNTIME DESTINATION bin COMPONENT vorel-host EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/host/vorel-host.service
        DESTINATION lib/systemd/system COMPONENT vorel-host EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/host/vorel-host.conf
        DESTINATION /etc/vorel-host COMPONENT vorel-host EXCLUDE_FROM_ALL)
