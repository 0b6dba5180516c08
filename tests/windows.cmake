# The tests of the Windows build. The test programs are Windows programs too: ctest runs them
# through tools/wine-run (CMAKE_CROSSCOMPILING_EMULATOR), only when the tests run, so that no Wine
# process starts during the build. Each wine-run call starts a Wine session of its own (seconds
# on a busy machine), so each test program is one test, run whole in one session; its output
# names every case that fails.

include(googletest.cmake)
include(GoogleTest)

add_library(test_support STATIC support/test_support_common.cpp support/test_support_win32.cpp)
target_include_directories(test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(test_support PUBLIC gtest gtest_main)

# The test programs find the fixtures through the drive Wine gives this machine's /: Z:.
set(windows_test_data Z:${CMAKE_CURRENT_SOURCE_DIR}/data)

function(windows_test name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE test_support ${ARGN})
  target_compile_definitions(${name} PRIVATE TEST_DATA_DIR="${windows_test_data}"
                                             BMPSUITE_DIR="${windows_test_data}/bmpsuite")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

windows_test(bitmap_test bitmap)
windows_test(output_test output)
# The loader's PNG tests, against the pictures png_expected.py makes from the PngSuite's stored
# samples (as on Linux, where tests/CMakeLists.txt tells more).
set(png_expected_dir ${CMAKE_BINARY_DIR}/png-expected)
file(GLOB pngsuite_files ${CMAKE_CURRENT_SOURCE_DIR}/data/pngsuite/*.png)
add_test(NAME PngExpectedPictures
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/png_expected.py ${png_expected_dir}
                 ${pngsuite_files})
set_tests_properties(PngExpectedPictures PROPERTIES FIXTURES_SETUP png_expected)
windows_test(png_test bitmap toolkit_zlib)
target_compile_definitions(png_test PRIVATE PNGSUITE_DIR="${windows_test_data}/pngsuite"
                                            PNG_EXPECTED_DIR="Z:${png_expected_dir}")
set_tests_properties(png_test PROPERTIES FIXTURES_REQUIRED png_expected)
windows_test(pelvane_test pelvane_lib)
windows_test(quorvet_test quorvet_lib)
windows_test(quorvet_formats_test quorvet_lib)
windows_test(usart_test usart usart_fake)
windows_test(serial_win32_test usart usart_win32)
windows_test(lumbrix_test lumbrix_lib usart_fake)
# The programs themselves, started by a test program that runs under Wine too.
# It speaks UTF-8 to the system, as the programs do.
windows_test(windows_programs_test windows_manifest)
add_dependencies(windows_programs_test pelvane quorvet lumbrix)

# The fuzz targets (fuzz/CMakeLists.txt), built without libFuzzer, replay the public test images
# and the fixtures of every fuzz finding, as on Linux; each says how many inputs it replayed.
file(GLOB fuzz_inputs LIST_DIRECTORIES false ${CMAKE_CURRENT_SOURCE_DIR}/data/bmpsuite/*/*.bmp
     ${CMAKE_CURRENT_SOURCE_DIR}/data/pngsuite/*.png
     ${CMAKE_CURRENT_SOURCE_DIR}/data/* ${CMAKE_CURRENT_SOURCE_DIR}/data/fuzz/*)
list(TRANSFORM fuzz_inputs PREPEND Z:)
list(LENGTH fuzz_inputs fuzz_input_count)
add_test(NAME BitmapFuzzReplay COMMAND bitmap_fuzz ${fuzz_inputs})
add_test(NAME WritersFuzzReplay COMMAND writers_fuzz ${fuzz_inputs})
set_tests_properties(BitmapFuzzReplay WritersFuzzReplay PROPERTIES
                     PASS_REGULAR_EXPRESSION "^${fuzz_input_count} inputs replayed")

# lumbrix.exe through COM ports that are pseudo-terminals this test opens, checking every byte;
# console_event.exe presses Ctrl+C on it, and comm_state.exe reads back the DCB it set.
add_executable(console_event console_event.cpp)
add_executable(comm_state comm_state.cpp)
add_test(NAME LumbrixExeThroughComPorts
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/lumbrix_wine_test.py
                 ${CMAKE_SOURCE_DIR}/tools/wine-run ${CMAKE_BINARY_DIR}/wineprefix
                 $<TARGET_FILE:lumbrix> $<TARGET_FILE:console_event>
                 $<TARGET_FILE:comm_state>)
set_tests_properties(LumbrixExeThroughComPorts PROPERTIES TIMEOUT 600)

# The zip as Windows users get it: the programs as built, a README for them, Windows text.
add_test(NAME WindowsZip
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/windows_zip_test.py ${TOOLKIT_ZIP}
                 $<TARGET_FILE:pelvane> $<TARGET_FILE:quorvet> $<TARGET_FILE:lumbrix>)

# quorvet.exe killed at byte counts of its outputs, and with its whole Wine session: the old
# outputs or none, never a short file.
add_test(NAME QuorvetExeKilledLeavesOldOutputsOrNone
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/windows_kill_test.py
                 ${CMAKE_SOURCE_DIR}/tools/wine-run ${CMAKE_BINARY_DIR}/wineprefix
                 $<TARGET_FILE:quorvet>)
set_tests_properties(QuorvetExeKilledLeavesOldOutputsOrNone PROPERTIES TIMEOUT 900)

# Every tools/wine-run call runs in a Wine session of its own, which sees the mounts of that call.
add_test(NAME WineRunCallsHaveSessionsOfTheirOwn
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/wine_run_test.py
                 ${CMAKE_SOURCE_DIR}/tools/wine-run ${CMAKE_BINARY_DIR}/wineprefix
                 $<TARGET_FILE:quorvet>)
set_tests_properties(WineRunCallsHaveSessionsOfTheirOwn PROPERTIES TIMEOUT 600)

# The Windows programs against the Linux programs of a Linux build of this tree (`make test`
# gives the plain build), run by run on the BMP Suite, the PngSuite, the sample and a table of
# failures.
set(TOOLKIT_LINUX_BUILD "" CACHE PATH "A Linux build of this tree to compare the Windows programs with")
if(TOOLKIT_LINUX_BUILD)
  add_test(NAME WindowsProgramsMatchLinux
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/windows_matches_linux.py
                   ${CMAKE_SOURCE_DIR}/tools/wine-run ${CMAKE_BINARY_DIR}/wineprefix
                   ${TOOLKIT_LINUX_BUILD} ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/samples
                   ${CMAKE_CURRENT_SOURCE_DIR}/data/bmpsuite ${CMAKE_CURRENT_SOURCE_DIR}/data/pngsuite)
  set_tests_properties(WindowsProgramsMatchLinux PROPERTIES TIMEOUT 1200)
endif()
