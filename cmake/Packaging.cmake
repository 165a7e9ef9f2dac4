# Installation, the desktop integration files and the Debian package (scripts/package.sh builds
# it with Debian's build flags and runs cpack -G DEB: korvalen_<version>_amd64.deb). On macOS the
# product is the application bundle instead: its icon is made here; scripts/macos-bundle.sh makes
# it self-contained (docs/macos.md).

set(KORVALEN_APP_ID app.korvalen.client)  # the bundle id; also the desktop entry's and AppStream's id
set(KORVALEN_DATA_DIR ${PROJECT_SOURCE_DIR}/data)

if(APPLE)
  # The icon set from the committed PNGs (scripts/render-icons.sh), made while configuring: iconutil
  # only runs on macOS, and a configure-time file is a plain source of the bundle target, which
  # lives in another folder than this file. A changed PNG configures again.
  set(iconset ${CMAKE_CURRENT_BINARY_DIR}/Korvalen.iconset)
  set(icns ${CMAKE_CURRENT_BINARY_DIR}/Korvalen.icns)
  set(hicolor ${KORVALEN_DATA_DIR}/icons/hicolor)
  file(REMOVE_RECURSE ${iconset})
  file(MAKE_DIRECTORY ${iconset})
  # name in the icon set | committed PNG
  foreach(entry "16x16|16" "16x16@2x|32" "32x32|32" "32x32@2x|64" "128x128|128" "128x128@2x|256"
                "256x256|256" "256x256@2x|512" "512x512|512")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 size)
    set(png ${hicolor}/${size}x${size}/apps/${KORVALEN_APP_ID}.png)
    file(COPY_FILE ${png} ${iconset}/icon_${name}.png)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${png})
  endforeach()
  set(png1024 ${KORVALEN_DATA_DIR}/icons/${KORVALEN_APP_ID}-1024.png)
  file(COPY_FILE ${png1024} ${iconset}/icon_512x512@2x.png)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${png1024})
  execute_process(COMMAND iconutil --convert icns --output ${icns} ${iconset} RESULT_VARIABLE made)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "iconutil could not make ${icns}")
  endif()
  target_sources(Korvalen PRIVATE ${icns})
  set_source_files_properties(${icns} TARGET_DIRECTORY Korvalen PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(Korvalen PROPERTIES MACOSX_BUNDLE_ICON_FILE Korvalen.icns)
  install(TARGETS Korvalen BUNDLE DESTINATION .)
  return()
endif()

include(GNUInstallDirs)

# libApp.so is the program's own library, not one for others to link: it goes into a folder of
# the package (Debian's multiarch one, lib/x86_64-linux-gnu/korvalen, whatever the prefix), and
# the program finds it there through its run path, relative to itself so the tree can be
# installed under any prefix; the dynamic linker's cache is not involved. The QML module and its
# files are compiled into the library (qrc:/Korvalen), so nothing else of it is installed.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(KORVALEN_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/korvalen)
else()
  set(KORVALEN_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/korvalen)
endif()
file(RELATIVE_PATH to_private /${CMAKE_INSTALL_BINDIR} /${KORVALEN_PRIVATE_LIBDIR})
set_target_properties(Korvalen PROPERTIES INSTALL_RPATH "$ORIGIN/${to_private}")
install(TARGETS Korvalen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS App LIBRARY DESTINATION ${KORVALEN_PRIVATE_LIBDIR})
# A stripped install (cpack's) also drops the compiler's .comment section, as Debian's dh_strip
# does: cmake's strip keeps it, and it only names the compiler of each object.
install(CODE "set(korvalen_strip \"${CMAKE_STRIP}\")
  set(korvalen_binaries \"${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:Korvalen>\"
                         \"${KORVALEN_PRIVATE_LIBDIR}/$<TARGET_FILE_NAME:App>\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(binary IN LISTS korvalen_binaries)
      execute_process(COMMAND "${korvalen_strip}" --remove-section=.comment "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${binary}"
                      RESULT_VARIABLE stripped)
      if(NOT stripped EQUAL 0)
        message(FATAL_ERROR "could not strip .comment from ${binary}")
      endif()
    endforeach()
  endif()
]])

install(FILES ${KORVALEN_DATA_DIR}/${KORVALEN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KORVALEN_DATA_DIR}/${KORVALEN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${KORVALEN_DATA_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${KORVALEN_DATA_DIR}/icons/${KORVALEN_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Debian's two documents of every package: the copyright notice and the changelog, compressed.
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9nc ${KORVALEN_DATA_DIR}/debian/changelog > ${changelog}
  DEPENDS ${KORVALEN_DATA_DIR}/debian/changelog)
add_custom_target(korvalen_changelog ALL DEPENDS ${changelog})
install(FILES ${KORVALEN_DATA_DIR}/debian/copyright ${changelog}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvalen)

# The manual page, made by help2man from the program's own --help and --version (so it never
# says other than the program), with the name line from Korvalen.h2m; dated by the changelog's
# last entry, so the same source makes the same page.
find_program(HELP2MAN help2man REQUIRED)
file(STRINGS ${KORVALEN_DATA_DIR}/debian/changelog changelog_dates REGEX "^ -- .*  ")
list(GET changelog_dates 0 last_entry)
string(REGEX REPLACE "^ -- .*  " "" last_date "${last_entry}")
execute_process(COMMAND date -d "${last_date}" +%s OUTPUT_VARIABLE manual_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVALEN_DATA_DIR}/debian/changelog)
set(manual ${CMAKE_CURRENT_BINARY_DIR}/Korvalen.1)
add_custom_command(OUTPUT ${manual}.gz
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${manual_epoch}
          ${HELP2MAN} --no-info --locale=C.UTF-8 --include ${KORVALEN_DATA_DIR}/debian/Korvalen.h2m
          --output ${manual} $<TARGET_FILE:Korvalen>
  COMMAND gzip -9nf ${manual}
  DEPENDS Korvalen ${KORVALEN_DATA_DIR}/debian/Korvalen.h2m ${KORVALEN_DATA_DIR}/debian/changelog
  VERBATIM)
add_custom_target(korvalen_manual ALL DEPENDS ${manual}.gz)
install(FILES ${manual}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# What the package holds, for a build of it alone (scripts/package.sh).
add_custom_target(korvalen_package_files DEPENDS Korvalen App korvalen_changelog korvalen_manual)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvalen)
set(CPACK_PACKAGE_VENDOR Korvalen)
set(CPACK_PACKAGE_CONTACT "Korvalen <packages@korvalen.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-desktop client: view and control a remote machine")
set(CPACK_PACKAGE_DESCRIPTION "Korvalen is the controlling side of a remote-desktop service.
Given the signalling server's address, a device code and a temporary password,
it shows the remote machine's screen over WebRTC and forwards mouse, wheel,
keyboard and clipboard text to it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # korvalen_0.2.8_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links come from dpkg-shlibdeps; what it loads at run time by name
# (QML modules, Qt and GStreamer plug-ins, fonts) is listed here. tests/package/package.sh checks
# both against what a running session actually maps and opens.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR}/src/app)
set(KORVALEN_RUNTIME_DEPENDS
  # the QML modules the screens import, and what QtQuick itself loads
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtmultimedia
  # SVG images in the UI's resources
  libqt6svg6
  # webrtcbin, DTLS and SRTP (bad); ICE (nice); the RTP session, depayloaders and jitter buffer
  # (good); conversion, appsink (base); the H.264 software decoder avdec_h264 (libav)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice gstreamer1.0-libav
  # the Simplified Chinese face of every text
  fonts-noto-cjk)
list(JOIN KORVALEN_RUNTIME_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
