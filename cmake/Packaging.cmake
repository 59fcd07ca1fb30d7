# The Debian package, made by CPack from the install rules (data/CMakeLists.txt):
#   cmake --build build --target package   →   build/sorveldesk_VERSION_ARCH.deb
# The libraries the program links are found by dpkg-shlibdeps; what it needs beyond them is
# listed below.

# Runtime needs that dpkg-shlibdeps cannot see in the binary: the helper programs it runs
# (xclip for the clipboard, xdg-open from xdg-utils for the browser), the libproxy plugins
# it loads (PAC scripts, desktop proxy settings) and the GStreamer plugins of the WebRTC path
# (webrtcbin, nice, the H.264 parser and payloader). Add to this list what a new feature
# runs or loads at run time.
set(SORVEL_PACKAGE_DEPENDS
  xclip
  xdg-utils
  libproxy1-plugin-webkit
  libproxy1-plugin-gsettings
  gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad
  gstreamer1.0-nice
)
# Useful, not required: the clipboard under Wayland, gdbus for GNOME's overview, a font for
# the page's Japanese texts.
set(SORVEL_PACKAGE_RECOMMENDS
  wl-clipboard
  libglib2.0-bin
  "fonts-ipafont-gothic | fonts-noto-cjk"
)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${SORVEL_PROGRAM_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${PROJECT_NAME} developers")
set(CPACK_PACKAGE_CONTACT "${SORVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-support client: lets an operator help with consent")
# Lines of at most 79 characters (with the space in front that marks them): CPack keeps the
# line breaks.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "${PROJECT_NAME} is the customer-side client of a remote-support service for"
  "X11 desktops. The customer types the six-digit code an operator reads out and"
  "joins the session; only with consent, given separately for viewing and for"
  "control and withdrawable at once, does it stream the screen and accept the"
  "operator's mouse, keyboard and clipboard. A chat and file-transfer panel comes"
  "with it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SORVEL_PROJECT_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
list(JOIN SORVEL_PACKAGE_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
list(JOIN SORVEL_PACKAGE_RECOMMENDS ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
# Control files 0644, whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
