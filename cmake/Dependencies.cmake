# Every external library, found once here; subsystem libraries link the targets they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBPROXY REQUIRED IMPORTED_TARGET libproxy-1.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# input injection (XTest) and Unicode character classes
pkg_check_modules(XINPUT REQUIRED IMPORTED_TARGET xcb xcb-xtest)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)

# Libraries linked into the program core (src/).
set(SORVEL_DEPS
  fmt::fmt
  nlohmann_json::nlohmann_json
  Threads::Threads
  PkgConfig::SYSTEMD
  PkgConfig::LIBPROXY
  PkgConfig::CURL
  PkgConfig::XINPUT
  PkgConfig::GLIB
)
