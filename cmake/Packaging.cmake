# Installation layout and the Debian package (make package).
#
# The package holds the three programs, their manual pages (generated from
# the programs' own help by help2man at every build, so they cannot go stale),
# the systemd unit and its environment file, a conffile readable by root only
# because it may carry the proof-of-possession key, and under
# /usr/share/doc/vorn the copyright file, the changelog, the README, the
# operator's guide, the alerting rules and the dashboard. Dependencies are the
# shared libraries the programs link, found by dpkg-shlibdeps. lintian
# accepts it (tests/ops/package_test.py lintian); the findings where the
# package is right are overridden in packaging/debian/lintian-overrides,
# each with its reason.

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
vorn_man_page(vorn-bench 1 --help "load generator for the vorn relay")

# Documentation: text files over 4 KiB are installed compressed (gzip -9n,
# reproducible), as Debian's policy asks; the rules and the dashboard stay
# as they are so that Prometheus and Grafana can read them in place.
set(VORN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorn)
set(VORN_DOC_BUILD ${PROJECT_BINARY_DIR}/doc)
set(vorn_doc_outputs)
foreach(pair "README.md=README.md" "docs/operating.md=operating.md"
             "docs/proof-of-possession.md=proof-of-possession.md" "packaging/debian/changelog=changelog")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(
    OUTPUT ${VORN_DOC_BUILD}/${to}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_DOC_BUILD}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${from} ${VORN_DOC_BUILD}/${to}
    COMMAND ${GZIP} -9nf ${VORN_DOC_BUILD}/${to}
    DEPENDS ${PROJECT_SOURCE_DIR}/${from}
    VERBATIM)
  list(APPEND vorn_doc_outputs ${VORN_DOC_BUILD}/${to}.gz)
endforeach()
add_custom_target(vorn-doc ALL DEPENDS ${vorn_doc_outputs})
install(FILES ${vorn_doc_outputs} ${VORN_PACKAGING_DIR}/debian/copyright DESTINATION ${VORN_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/contrib/prometheus/vorn.rules.yml DESTINATION ${VORN_DOC_DIR}/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/grafana/vorn.json DESTINATION ${VORN_DOC_DIR}/grafana)
install(FILES ${VORN_PACKAGING_DIR}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME vorn)

install(FILES ${VORN_PACKAGING_DIR}/vorn.service DESTINATION lib/systemd/system)
install(FILES ${VORN_PACKAGING_DIR}/vorn.default DESTINATION /etc/default RENAME vorn
        PERMISSIONS OWNER_READ OWNER_WRITE)
# The place the operator's guide keeps the relay's files in (the allow list,
# the certificate pair): shipped empty, so its recipes work as written.
install(DIRECTORY DESTINATION /etc/vorn
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(VORN_MAINTAINER "vorn maintainers <maintainers@vorn.example.net>" CACHE STRING
    "Maintainer field of the Debian package (name and address)")
set(CPACK_PACKAGE_CONTACT "${VORN_MAINTAINER}")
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
# The maintainer scripts enable and start the unit with deb-systemd-helper
# and deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VORN_PACKAGING_DIR}/debian/conffiles ${VORN_PACKAGING_DIR}/debian/postinst
    ${VORN_PACKAGING_DIR}/debian/prerm ${VORN_PACKAGING_DIR}/debian/postrm)
include(CPack)
