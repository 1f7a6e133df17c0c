# The X11 input simulator (XTest) and the XDG Downloads folder.
pkg_check_modules(QB_XTEST REQUIRED IMPORTED_TARGET x11 xtst)
add_library(qb_xtest_input STATIC ${CMAKE_CURRENT_LIST_DIR}/xtest_input_simulator.cpp)
target_link_libraries(qb_xtest_input PUBLIC qb_core PRIVATE qb_x11_monitor PkgConfig::QB_XTEST Threads::Threads)

add_library(qb_downloads_folder STATIC ${CMAKE_CURRENT_LIST_DIR}/downloads_folder.cpp)
target_link_libraries(qb_downloads_folder PUBLIC qb_core)

qb_add_test(downloads_folder_test LIBS qb_downloads_folder)
# The simulator's tests drive it through remote input, so src/webrtc/remote_input.cmake holds them.
