# Desktop capture from the X server of $DISPLAY (MIT-SHM pixels, DAMAGE change tracking).
pkg_check_modules(QB_X11_CAPTURE REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xrandr)

# The primary monitor's rectangle (RandR), for the capturer and the input simulator alike.
pkg_check_modules(QB_X11_MONITOR REQUIRED IMPORTED_TARGET x11 xrandr)
add_library(qb_x11_monitor STATIC ${CMAKE_CURRENT_LIST_DIR}/primary_monitor.cpp)
target_include_directories(qb_x11_monitor PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qb_x11_monitor PUBLIC PkgConfig::QB_X11_MONITOR)

add_library(qb_capture_x11 STATIC ${CMAKE_CURRENT_LIST_DIR}/x11_capturer.cpp)
target_include_directories(qb_capture_x11 PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qb_capture_x11 PUBLIC qb_core PRIVATE qb_x11_monitor PkgConfig::QB_X11_CAPTURE)

# The test draws with its own X client.
qb_add_test(x11_capturer_test LIBS qb_capture_x11 PkgConfig::QB_X11_CAPTURE)
