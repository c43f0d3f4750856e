# The Debian package qv-visor_<version>_amd64.deb: `cpack -G DEB` in a build tree (the release
# tree for what is shipped). The program's directory is /var/lib/qv-visor/bin, inside the
# service user's HOME: the visor reads visor.json there and installs new node builds beside
# itself, so the service user may create its own files there (the postinst makes the directory
# root's, group-writable and sticky, so that the program itself stays root's).
set(QV_PKG_DIR "${CMAKE_SOURCE_DIR}/packaging")
set(QV_PKG_DOC "usr/share/doc/qv-visor")

install(TARGETS qv-visor RUNTIME DESTINATION var/lib/qv-visor/bin)
install(FILES "${QV_PKG_DIR}/qv-visor.service" DESTINATION lib/systemd/system)
# The sample visor.json the postinst copies: not under /usr/share/doc, which path-exclude
# rules of minimal images drop.
install(FILES "${QV_PKG_DIR}/visor.json" DESTINATION usr/share/qv-visor)
install(FILES "${QV_PKG_DIR}/copyright" DESTINATION "${QV_PKG_DOC}")
install(FILES "${QV_PKG_DIR}/monitoring/qv-visor.rules.yml"
              "${QV_PKG_DIR}/monitoring/qv-visor.dashboard.json"
        DESTINATION usr/share/qv-visor)

# Debian wants its documentation compressed, reproducibly (no name, no time stamp).
set(qv_pkg_gen "${CMAKE_BINARY_DIR}/package")
file(MAKE_DIRECTORY "${qv_pkg_gen}")
# A package without a Debian revision is native: its change log is "changelog".
file(WRITE "${qv_pkg_gen}/changelog"
"qv-visor (${PROJECT_VERSION}) unstable; urgency=medium

  * Package built from the qv-visor sources.

 -- qv-visor maintainers <maintainers@qv-visor.invalid>  Thu, 01 Jan 2026 00:00:00 +0000
")
configure_file("${CMAKE_SOURCE_DIR}/README.md" "${qv_pkg_gen}/README.md" COPYONLY)
foreach(doc IN ITEMS changelog README.md)
  execute_process(COMMAND gzip -9nf "${qv_pkg_gen}/${doc}")
  install(FILES "${qv_pkg_gen}/${doc}.gz" DESTINATION "${QV_PKG_DOC}")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv-visor)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "qv-visor maintainers <maintainers@qv-visor.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "supervisor that keeps one qv-node blockchain node running")
set(CPACK_PACKAGE_DESCRIPTION
    "qv-visor keeps exactly one qv-node running with arguments from its command
line and visor.json, keeps the node binary at the newest build the binary
server publishes, restarts the node when it dies, stalls or the host runs
short of memory, and raises rate-limited critical alerts. It runs as the
systemd service qv-visor.service (Type=notify, with a watchdog) and writes
Prometheus metrics for node_exporter's textfile collector.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the visor runs: the binary server client, the memory probe and the helper cleanup
# (hostname, for the address lookup, is essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, curl, procps, mawk | gawk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${QV_PKG_DIR}/postinst;${QV_PKG_DIR}/prerm;${QV_PKG_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
