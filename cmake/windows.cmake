# The Windows back ends, cross-built with mingw-w64 and tested under wine by scripts/build_windows.sh,
# as two entries of the label "windows" in this build's tests.
set(QB_WINDOWS_BUILD_DIR ${CMAKE_BINARY_DIR}/windows)
add_test(NAME windows_cross_build
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/build_windows.sh build ${QB_WINDOWS_BUILD_DIR})
set_tests_properties(windows_cross_build PROPERTIES LABELS windows TIMEOUT 1500
                                                    FIXTURES_SETUP qb_windows_build)
add_test(NAME windows_wine_tests
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/build_windows.sh test ${QB_WINDOWS_BUILD_DIR})
set_tests_properties(windows_wine_tests PROPERTIES LABELS windows TIMEOUT 900
                                                   FIXTURES_REQUIRED qb_windows_build)
