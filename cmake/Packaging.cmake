# The Debian package, made by CPack's DEB generator from a Linux build
# (`cpack -G DEB` in the build folder; scripts/release does it): the
# launcher in /usr/bin, its menu file in /usr/share/applications and its
# icon in the hicolor theme. Depends comes from the libraries the program
# really links (dpkg-shlibdeps); the native window's WebKitGTK is loaded at
# run time, so it and the other desktop helpers are only recommended or
# suggested: without them the panel opens in the browser.
#
# A packaged launcher sees itself in dpkg's list of the package's files and
# leaves installing and updating to the package manager (app/package.h).
set(TARN_PACKAGE_MAINTAINER "TARN <launcher@${CommunityDomain}>" CACHE STRING
    "the Debian package's maintainer, \"Name <address>\"")
set(TARN_PACKAGE_SOURCE "${CommunitySite}" CACHE STRING "where the package's source is published")
string(TIMESTAMP year "%Y" UTC)
set(TARN_PACKAGE_COPYRIGHT "${year} TARN" CACHE STRING "the copyright holder named in the package")
set(TARN_PACKAGE_LICENSE "other" CACHE STRING "the license named in the package")

install(TARGETS tarn-launcher RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/tarn-launcher.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/src/ui/web/assets/tarn-logo.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME tarn-launcher.png)

# The changelog's date is the source's (SOURCE_DATE_EPOCH, which
# string(TIMESTAMP) follows), so two builds of one commit give one package.
string(TIMESTAMP TARN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(doc ${CMAKE_BINARY_DIR}/packaging/doc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/copyright.in ${doc}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/changelog.in ${doc}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${doc}/changelog OUTPUT_FILE ${doc}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${doc}/copyright ${doc}/changelog.gz DESTINATION share/doc/tarn-launcher)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
        RENAME tarn-launcher)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn-launcher)
set(CPACK_PACKAGE_VERSION ${Version})
set(CPACK_PACKAGE_VENDOR TARN)
set(CPACK_PACKAGE_CONTACT "${TARN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DDoS-protected game tunnel and server browser")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The summary above is the synopsis; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "TARN Launcher mirrors the community's game servers on 127.0.0.1 and
carries their traffic over one QUIC connection to a protected relay. Its
control panel lists the servers with their maps, players and ping, signs
the player in and starts the game through Steam.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CommunitySite}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libwebkit2gtk-4.1-0, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
