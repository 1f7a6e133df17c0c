# One platform is chosen per OS. Its back ends implement the seams of this folder; everything above
# links qb_platform and never names a back end.
add_library(qb_platform INTERFACE)
target_include_directories(qb_platform INTERFACE ${CMAKE_SOURCE_DIR}/src)
if(WIN32)
  set(QB_PLATFORM_DIR ${CMAKE_CURRENT_LIST_DIR}/windows)
else()
  set(QB_PLATFORM_DIR ${CMAKE_CURRENT_LIST_DIR}/linux)
endif()
file(GLOB qb_platform_fragments CONFIGURE_DEPENDS ${QB_PLATFORM_DIR}/*.cmake)
list(SORT qb_platform_fragments)
foreach(fragment ${qb_platform_fragments})
  include(${fragment})
endforeach()
