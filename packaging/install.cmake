# Installing the program as a desktop application, and the Debian package.
# The desktop entry, the metainfo and the icons are named by the application
# identifier, so desktops tie the running windows, the menu entry and the
# software centre's page together.

include(GNUInstallDirs)

set(VOREL_APP_ID app.vorel.ScreenshotUploader)
set(VOREL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# The sized icons are rendered from the one drawing at build time.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(VOREL_ICON_SVG ${VOREL_PACKAGING_DIR}/icons/${VOREL_APP_ID}.svg)
set(VOREL_ICON_SIZES 16 24 32 48 64 256)
set(VOREL_ICON_PNGS)
foreach(size IN LISTS VOREL_ICON_SIZES)
  set(dir ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size})
  set(png ${dir}/${VOREL_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${VOREL_ICON_SVG}
    DEPENDS ${VOREL_ICON_SVG}
    VERBATIM)
  list(APPEND VOREL_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(vorel_icons ALL DEPENDS ${VOREL_ICON_PNGS})

install(TARGETS vorel-uploader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vorel-uploader-program RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/vorel-uploader)
install(TARGETS vorel-page-extension LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vorel-uploader/web-extensions)
install(FILES ${VOREL_PACKAGING_DIR}/${VOREL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The hidden entry KWin reads to serve the running program (not the launcher)
# its screenshots. It names the program where this install puts it, so it is
# written at install time, when the prefix (a package's too) is known.
install(CODE "
  set(VOREL_PROGRAM_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/vorel-uploader/vorel-uploader\")
  configure_file(\"${VOREL_PACKAGING_DIR}/${VOREL_APP_ID}.ScreenAccess.desktop.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/${VOREL_APP_ID}.ScreenAccess.desktop\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/packaging/${VOREL_APP_ID}.ScreenAccess.desktop\")
")
install(FILES ${VOREL_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The release it describes is the project's version; the date is when that version was made.
set(VOREL_RELEASE_DATE 2026-12-15)
configure_file(${VOREL_PACKAGING_DIR}/${VOREL_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/packaging/${VOREL_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${VOREL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# --- the Debian package (cpack -G DEB) ----------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorel-uploader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Vorel)
set(CPACK_PACKAGE_CONTACT "Vorel <packages@vorel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Capture a region of the screen and upload it to your own image host")
set(CPACK_PACKAGE_DESCRIPTION
    "A tray-resident program: a global shortcut or the tray menu freezes the desktop,\n"
    "you drag a rectangle, and the picture goes to your own image host over a small\n"
    "HTTP API; the link lands on the clipboard as a URL or as Markdown. The API token\n"
    "is kept in the desktop's Secret Service credential store.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vorel.example")
# The libraries the binary links come from dpkg-shlibdeps; the token needs a
# Secret Service provider, which the linked libsecret only talks to.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Reading text needs a model per language: English and simplified Chinese are
# the languages every desktop is read in (English beside the desktop's own,
# Chinese for every Chinese locale); the other languages are recommended
# together through Debian's package of them all.
set(VOREL_TEXT_MODEL_PACKAGES tesseract-ocr-eng tesseract-ocr-chi-sim)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, tesseract-ocr-all")
# The Chinese texts are empty boxes without a CJK font, and nothing else in the
# dependency chain brings one. A hard dependency, since recommends are skipped
# on minimal installs. WenQuanYi Micro Hei comes first: 1.6 MB against Noto
# CJK's 56 MB download, and it covers the unified ideographs U+4E00-9FA5 whole,
# with CJK punctuation and full-width forms; a system that already has one of
# the larger fonts needs nothing new.
set(VOREL_CJK_FONT_PACKAGES fonts-wqy-microhei fonts-noto-cjk fonts-wqy-zenhei)
list(JOIN VOREL_CJK_FONT_PACKAGES " | " VOREL_CJK_FONT_DEPENDS)
list(JOIN VOREL_TEXT_MODEL_PACKAGES ", " VOREL_TEXT_MODEL_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VOREL_CJK_FONT_DEPENDS}, ${VOREL_TEXT_MODEL_DEPENDS}")
include(CPack)
