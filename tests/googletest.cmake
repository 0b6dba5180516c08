# GoogleTest for the cross builds (Windows, ARM Linux): Debian's libgtest-dev has a library for
# this machine only, so the sources it ships in /usr/src/googletest are built with the cross
# compiler, in the build folder.
set(TOOLKIT_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TOOLKIT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Its sources are not held to this project's warnings.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "")
