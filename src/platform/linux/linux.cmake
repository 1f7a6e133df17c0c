# The Linux back ends of the platform seams.
target_link_libraries(qb_platform INTERFACE qb_capture_x11 qb_xtest_input qb_downloads_folder
                                           qb_system qb_memory)
