# Start-up (run) and the compiled-in application context.

# The window icon's pixels, compiled in from the artwork's raw RGBA file when it exists.
set(QB_WINDOW_ICON_RGBA ${CMAKE_SOURCE_DIR}/icons/window_icon_32x32.rgba)
set(QB_WINDOW_ICON_INC ${CMAKE_BINARY_DIR}/generated/lib/window_icon_rgba.inc)
file(GLOB qb_window_icon_found CONFIGURE_DEPENDS ${QB_WINDOW_ICON_RGBA})
if(qb_window_icon_found)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QB_WINDOW_ICON_RGBA})
  file(READ ${QB_WINDOW_ICON_RGBA} qb_icon_hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," qb_icon_bytes "${qb_icon_hex}")
  file(CONFIGURE OUTPUT ${QB_WINDOW_ICON_INC} CONTENT "${qb_icon_bytes}\n")
else()
  file(REMOVE ${QB_WINDOW_ICON_INC})
endif()

add_library(qb_configuration STATIC ${CMAKE_CURRENT_LIST_DIR}/configuration.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/window_icon.cpp)
target_include_directories(qb_configuration PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_include_directories(qb_configuration PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qb_configuration PUBLIC qb_core qb_shell_access qb_assets)

add_library(qb_startup STATIC ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(qb_startup PUBLIC qb_configuration qb_shell qb_app_dispatch qb_runtime PRIVATE qb_platform)

qb_add_test(configuration_test LIBS qb_configuration)
qb_add_test(startup_test LIBS qb_startup)
target_compile_definitions(configuration_test PRIVATE QB_WINDOW_ICON_RGBA="${QB_WINDOW_ICON_RGBA}")
