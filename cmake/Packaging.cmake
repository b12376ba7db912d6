# Installation layout and the Debian package (make package).
#
# The package holds the three programs, their manual pages (generated from
# the programs' own help by help2man at every build, so they cannot go stale),
# the systemd unit and its environment file, a conffile readable by root only
# because it may carry the proof-of-possession key. Dependencies are the
# shared libraries the programs link, found by dpkg-shlibdeps.

find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)

set(VORN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VORN_MAN_DIR ${PROJECT_BINARY_DIR}/man)

# vorn_man_page(<target> <section> <help option> <one-line name>)
function(vorn_man_page target section help_option name)
  set(include ${VORN_PACKAGING_DIR}/${target}.h2m)
  set(out ${VORN_MAN_DIR}/${target}.${section})
  add_custom_command(
    OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_MAN_DIR}
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=${section} --help-option=${help_option}
            --version-string=${PROJECT_VERSION} --name=${name} --include=${include}
            --output=${out} $<TARGET_FILE:${target}>
    COMMAND ${GZIP} -9nf ${out}
    DEPENDS ${target} ${include}
    COMMENT "Generating the ${target}(${section}) manual page"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

vorn_man_page(vorn 8 -h "relay server for an overlay network of peers")
vorn_man_page(vorn-cli 1 --help "client tool for the vorn relay")

install(FILES ${VORN_PACKAGING_DIR}/vorn.service DESTINATION lib/systemd/system)
install(FILES ${VORN_PACKAGING_DIR}/vorn.default DESTINATION /etc/default RENAME vorn
        PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorn maintainers <vorn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay server for an overlay network of peers")
set(CPACK_PACKAGE_DESCRIPTION
    "vorn relays framed packets between peers that register their X25519 key\n\
over TCP or TLS, answers STUN binding requests over UDP and serves its\n\
metrics in the Prometheus formats. The package runs it as the systemd\n\
service vorn.service, configured in /etc/default/vorn.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VORN_PACKAGING_DIR}/debian/conffiles ${VORN_PACKAGING_DIR}/debian/postinst
    ${VORN_PACKAGING_DIR}/debian/prerm ${VORN_PACKAGING_DIR}/debian/postrm)
include(CPack)
