# Initial cache of the fuzz build (cmake -C fuzz/clang-fuzz.cmake ...): clang 16 with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. The libraries are built with
# the fuzzer's coverage instrumentation only (fuzzer-no-link); the fuzz targets link the
# fuzzer itself (fuzz/CMakeLists.txt).
#
# clang 16 compiles libstdc++'s <expected> but announces concepts as 201907, which that
# header takes for missing: the macro is raised to the level it implements. Asio's
# concept-constrained completion tokens then trip a clang 16 defect in Beast's TLS stream
# ("call to 'async_teardown' is ambiguous"); Asio is told to use plain template
# parameters instead, which changes no behaviour.
set(CMAKE_C_COMPILER clang-16 CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_CXX_FLAGS "-Wno-macro-redefined -D__cpp_concepts=202002L -DBOOST_ASIO_DISABLE_CONCEPTS"
    CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(SORVEL_SANITIZE "fuzzer-no-link,address,undefined" CACHE STRING "")
set(SORVEL_BUILD_APP OFF CACHE BOOL "")
set(SORVEL_BUILD_BENCH OFF CACHE BOOL "")
set(SORVEL_BUILD_FUZZ ON CACHE BOOL "")
