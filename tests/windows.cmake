# The tests of the Windows build. The test programs are Windows programs too: ctest runs them,
# and finds their tests, through tools/wine-run (CMAKE_CROSSCOMPILING_EMULATOR), only when the
# tests run, so that no Wine process starts during the build.

# GoogleTest from the Debian sources, built with the cross compiler.
set(TOOLKIT_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TOOLKIT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Its sources are not held to this project's warnings.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "")
include(GoogleTest)

function(windows_test name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE gtest gtest_main ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 600)
endfunction()

windows_test(usart_test usart usart_fake)
windows_test(serial_win32_test usart usart_win32)

# lumbrix.exe through COM ports that are pseudo-terminals this test opens, checking every byte.
add_test(NAME LumbrixExeThroughComPorts
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/lumbrix_wine_test.py
                 ${CMAKE_SOURCE_DIR}/tools/wine-run ${CMAKE_BINARY_DIR}/wineprefix
                 $<TARGET_FILE:lumbrix>)
set_tests_properties(LumbrixExeThroughComPorts PROPERTIES TIMEOUT 600)
