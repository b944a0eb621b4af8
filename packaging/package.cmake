# What `cmake --install` puts outside the program's folder, and the Debian package made of
# it all with CPack (`./do package`). Included by the top-level CMakeLists.txt.

# The version and build date the window and the about dialog show.
file(STRINGS ${PROJECT_SOURCE_DIR}/core/build_info.h TOVRA_BUILD_INFO REGEX "= \"")
string(REGEX REPLACE ".*app_version = \"([^\"]+)\".*" "\\1" TOVRA_VERSION "${TOVRA_BUILD_INFO}")
string(REGEX REPLACE ".*build_date = \"([^\"]+)\".*" "\\1" TOVRA_BUILD_DATE "${TOVRA_BUILD_INFO}")
string(REGEX REPLACE ".*build_time = \"([^\"]+)\".*" "\\1" TOVRA_BUILD_TIME "${TOVRA_BUILD_INFO}")
set(TOVRA_PACKAGE_MAINTAINER "Bervana <firmware-upgrade@bervana.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(pkg ${PROJECT_SOURCE_DIR}/packaging)
set(out ${PROJECT_BINARY_DIR}/packaging)
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/tovra-firmware-upgrade)

install(FILES ${pkg}/tovra-firmware-upgrade.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${pkg}/icons/${size}x${size}/tovra-firmware-upgrade.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
configure_file(${pkg}/com.bervana.TovraFirmwareUpgrade.metainfo.xml
               ${out}/com.bervana.TovraFirmwareUpgrade.metainfo.xml @ONLY)
install(FILES ${out}/com.bervana.TovraFirmwareUpgrade.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${pkg}/70-tovra-dfu.rules DESTINATION lib/udev/rules.d)

# tovra-fwu beside the window's program: it reads the same allow-list and device catalog beside
# itself. A link to it in bin/, the Ansible examples with the documentation.
install(TARGETS tovra-fwu RUNTIME DESTINATION lib/tovra-firmware-upgrade)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ../lib/tovra-firmware-upgrade/tovra-fwu
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tovra-fwu\" SYMBOLIC)
")
install(FILES ${PROJECT_SOURCE_DIR}/examples/ansible/README.md
              ${PROJECT_SOURCE_DIR}/examples/ansible/inventory.ini
              ${PROJECT_SOURCE_DIR}/examples/ansible/backup.yml
              ${PROJECT_SOURCE_DIR}/examples/ansible/install.yml
              ${PROJECT_SOURCE_DIR}/examples/ansible/verify.yml
              ${PROJECT_SOURCE_DIR}/examples/ansible/tovra-fwu-exit.yml
        DESTINATION ${docdir}/examples/ansible)

# Debian's documentation files: copyright as it is, change log and manual page gzipped
# without time stamps (reproducible).
execute_process(COMMAND date -R -u -d "${TOVRA_BUILD_DATE} ${TOVRA_BUILD_TIME}"
                OUTPUT_VARIABLE TOVRA_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
set(TOVRA_MAINTAINER ${TOVRA_PACKAGE_MAINTAINER})
configure_file(${pkg}/changelog.in ${out}/changelog @ONLY)
foreach(page tovra-firmware-upgrade.1 tovra-fwu.1)
  configure_file(${pkg}/${page} ${out}/${page} COPYONLY)
endforeach()
foreach(f changelog tovra-firmware-upgrade.1 tovra-fwu.1)
  add_custom_command(OUTPUT ${out}/${f}.gz
                     COMMAND gzip -9nf -k ${out}/${f}
                     DEPENDS ${out}/${f} VERBATIM)
endforeach()
add_custom_target(tovra_package_docs ALL
                  DEPENDS ${out}/changelog.gz ${out}/tovra-firmware-upgrade.1.gz
                          ${out}/tovra-fwu.1.gz)
install(FILES ${pkg}/copyright ${out}/changelog.gz DESTINATION ${docdir})
install(FILES ${out}/tovra-firmware-upgrade.1.gz ${out}/tovra-fwu.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovra-firmware-upgrade)
set(CPACK_PACKAGE_VERSION ${TOVRA_VERSION})
set(CPACK_PACKAGE_VENDOR Bervana)
set(CPACK_PACKAGE_CONTACT ${TOVRA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware installer for Tovra industrial controllers")
set(CPACK_PACKAGE_DESCRIPTION
    "Desktop tool (Russian interface) with which a service engineer installs,
erases and backs up the software of a Tovra industrial controller: system
software over USB (DFU 1.1 with the DfuSe extensions), application software,
web interface and settings over FTP and HTTP, with a dated zip backup of the
whole device before every installation. A udev rule gives the user at the
seat access to the controller's USB devices, so no sudo is needed.
.
The command-line tool tovra-fwu runs the same backups, installations and
erasures without the window, for scripts and for many controllers at once
(with example Ansible playbooks).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # tovra-firmware-upgrade_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # dpkg-shlibdeps on the program
set(CPACK_DEBIAN_PACKAGE_DEPENDS qttranslations5-l10n) # Qt's Russian texts, loaded at start
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
