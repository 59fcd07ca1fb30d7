# Every external library, found once here; subsystem libraries link the targets they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBPROXY REQUIRED IMPORTED_TARGET libproxy-1.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# control channel: Boost.Beast/Asio (header-only) over OpenSSL 3
find_package(Boost 1.81 REQUIRED CONFIG)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
# input injection (XTest) and Unicode character classes
pkg_check_modules(XINPUT REQUIRED IMPORTED_TARGET xcb xcb-xtest)
# X authority file (cookies for the X connections)
pkg_check_modules(XAUTH REQUIRED IMPORTED_TARGET xau)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# screen capture (MIT-SHM, RandR monitors, XFixes cursor, DAMAGE) and imaging
pkg_check_modules(XCAPTURE REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-randr xcb-xfixes xcb-damage)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
# H.264: libavcodec's libx264 and VA-API encoders (and its decoder in the tests)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
find_library(YUV_LIBRARY yuv REQUIRED)  # libyuv ships no pkg-config file
# the WebRTC video path: webrtcbin and its parts (GStreamer 1.22); linked by src/rtc only
pkg_check_modules(GSTRTC REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0)
# the window: GTK 3, WebKitGTK 4.1 and libsoup 3 (loopback page server)
pkg_check_modules(WINDOW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
# the relay route: QUIC (ngtcp2 0.12) over GnuTLS; linked by sorvel_relay and the test relay
pkg_check_modules(QUIC REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)

# Libraries linked into the program core (src/).
set(SORVEL_DEPS
  fmt::fmt
  nlohmann_json::nlohmann_json
  Threads::Threads
  PkgConfig::SYSTEMD
  PkgConfig::LIBPROXY
  PkgConfig::CURL
  Boost::headers
  PkgConfig::OPENSSL
  PkgConfig::XINPUT
  PkgConfig::XAUTH
  PkgConfig::GLIB
  PkgConfig::WINDOW
  PkgConfig::XCAPTURE
  PkgConfig::TURBOJPEG
  PkgConfig::XXHASH
  PkgConfig::AVCODEC
  ${YUV_LIBRARY}
)
