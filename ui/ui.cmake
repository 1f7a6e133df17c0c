# The web page: built by Vite from ui/, then packed by qb_asset_packer into the asset table of
# library qb_assets. The page takes the signaling and STUN hosts from the same cache entries as the
# backend (QB_SIGNALING_HOST, QB_STUN_HOST).
find_program(QB_NODE node REQUIRED)
find_program(QB_NPM npm REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(QB_UI_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(QB_UI_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QB_UI_DIST ${CMAKE_BINARY_DIR}/ui/dist)
set(QB_UI_SCRIPT_PATH /assets/index-Xzl-DvBy.js)
# The screens and hooks are globbed, so that a new one rebuilds the page without a manual edit.
file(GLOB QB_UI_PARTS CONFIGURE_DEPENDS ${QB_UI_DIR}/screens/*.jsx ${QB_UI_DIR}/hooks/*.js)
set(QB_UI_SOURCES
    ${QB_UI_DIR}/index.html ${QB_UI_DIR}/main.jsx ${QB_UI_DIR}/App.jsx ${QB_UI_PARTS}
    ${QB_UI_DIR}/bridge.js ${QB_UI_DIR}/settings.js ${QB_UI_DIR}/index.css ${QB_UI_DIR}/logo.png
    ${QB_UI_DIR}/quillbeam.svg ${QB_UI_DIR}/vite.config.js ${CMAKE_SOURCE_DIR}/package.json
    ${CMAKE_SOURCE_DIR}/package-lock.json)

# npm ci at the top when the lock file is newer than the installed tree (scripts/build.sh normally
# has done it already).
add_custom_command(
  OUTPUT ${CMAKE_SOURCE_DIR}/node_modules/.package-lock.json
  COMMAND ${QB_NPM} ci --no-audit --no-fund --loglevel=error
  DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Installing the page's npm packages"
  VERBATIM)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/ui/page.stamp
  BYPRODUCTS ${QB_UI_DIST}/index.html ${QB_UI_DIST}${QB_UI_SCRIPT_PATH}
  COMMAND ${CMAKE_COMMAND} -E env QB_SIGNALING_HOST=${QB_SIGNALING_HOST}
          QB_STUN_HOST=${QB_STUN_HOST} QB_UI_OUT_DIR=${QB_UI_DIST}
          ${QB_NODE} ${CMAKE_SOURCE_DIR}/node_modules/vite/bin/vite.js build --logLevel warn
          --config ${QB_UI_DIR}/vite.config.js
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui/page.stamp
  DEPENDS ${QB_UI_SOURCES} ${CMAKE_SOURCE_DIR}/node_modules/.package-lock.json
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Building the web page"
  VERBATIM)

add_executable(qb_asset_packer ${CMAKE_SOURCE_DIR}/tools/asset_packer/asset_packer.cpp)
target_link_libraries(qb_asset_packer PRIVATE PkgConfig::QB_UI_BROTLI OpenSSL::Crypto)

set(QB_UI_GENERATED ${CMAKE_BINARY_DIR}/generated/ui/embedded_assets_data.cpp)
add_custom_command(
  OUTPUT ${QB_UI_GENERATED}
  COMMAND qb_asset_packer ${QB_UI_DIST} ${QB_UI_GENERATED} ${QB_UI_SCRIPT_PATH}
  DEPENDS qb_asset_packer ${CMAKE_BINARY_DIR}/ui/page.stamp
  COMMENT "Packing the page into the asset table"
  VERBATIM)

add_library(qb_assets STATIC ${CMAKE_SOURCE_DIR}/src/lib/embedded_assets.cpp ${QB_UI_GENERATED})
target_include_directories(qb_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qb_assets PRIVATE PkgConfig::QB_UI_BROTLI)

qb_add_test(embedded_assets_test LIBS qb_assets)
target_compile_definitions(embedded_assets_test PRIVATE QB_UI_DIST="${QB_UI_DIST}"
                                                        QB_UI_SCRIPT_PATH="${QB_UI_SCRIPT_PATH}")
target_link_libraries(embedded_assets_test PRIVATE OpenSSL::Crypto)

add_executable(qb_asset_server ${CMAKE_SOURCE_DIR}/tools/asset_packer/asset_server.cpp)
target_link_libraries(qb_asset_server PRIVATE qb_assets Threads::Threads)
set_target_properties(qb_asset_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Browser tests: Debian's Chromium driven by playwright-core, the page served from the asset table,
# the real relay for signaling. One ctest entry per test file.
if(TARGET quillbeam-relay)
  file(GLOB suites RELATIVE ${CMAKE_SOURCE_DIR}/tests/ui CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/tests/ui/*.test.mjs)
  list(TRANSFORM suites REPLACE "\\.test\\.mjs$" "")
  foreach(suite ${suites})
    set(relay_flag "")
    if(suite STREQUAL "offline")
      set(relay_flag --no-relay)
    endif()
    add_test(NAME ui_${suite}
             COMMAND ${QB_NODE} ${CMAKE_SOURCE_DIR}/tests/ui/run.mjs ${relay_flag} ${suite}.test.mjs
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(
      ui_${suite}
      PROPERTIES TIMEOUT 360 LABELS ui
                 ENVIRONMENT
                 "QB_ASSET_SERVER=$<TARGET_FILE:qb_asset_server>;QB_RELAY=$<TARGET_FILE:quillbeam-relay>;QB_SIGNALING_HOST=${QB_SIGNALING_HOST}")
  endforeach()
endif()

# The same page built with Debian 12's own Node.js 18 (downloaded and laid over the system's node in
# a private mount namespace) must be this build's, file for file; one browser suite then runs on
# that node too.
if(TARGET quillbeam-relay)
  add_test(NAME page_build_node18
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/page_build_node18.sh ${QB_UI_DIST} node
                   tests/ui/run.mjs screens.test.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(
    page_build_node18
    PROPERTIES TIMEOUT 400 LABELS "node18;ui"
               ENVIRONMENT
               "QB_SIGNALING_HOST=${QB_SIGNALING_HOST};QB_STUN_HOST=${QB_STUN_HOST};QB_ASSET_SERVER=$<TARGET_FILE:qb_asset_server>;QB_RELAY=$<TARGET_FILE:quillbeam-relay>")
endif()
