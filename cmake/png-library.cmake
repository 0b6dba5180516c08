# The PNG decoder under the loader: libspng over zlib, both from Debian's source packages
# (cmake/debian-source.cmake), compiled into static libraries with the project's own compiler and
# flags for every target (Linux, its sanitized build, Windows, ARM), so that every platform
# decodes with the same code and the programs need no library beyond the C library.
include(${CMAKE_CURRENT_LIST_DIR}/debian-source.cmake)

set(TOOLKIT_DEPS_DIR ${CMAKE_SOURCE_DIR}/build-deps CACHE PATH
    "Where the third-party sources are fetched to, once for every build folder of this clone")
debian_sources_fetch_all(${TOOLKIT_DEPS_DIR} ${CMAKE_BINARY_DIR}/debian-apt)

# zlib: what libspng calls, inflate for the image data and deflate for its (unused) encoder,
# without the gz file functions.
set(zlib_dir ${TOOLKIT_SOURCE_zlib})
add_library(toolkit_zlib STATIC
            ${zlib_dir}/adler32.c ${zlib_dir}/compress.c ${zlib_dir}/crc32.c
            ${zlib_dir}/deflate.c ${zlib_dir}/inffast.c ${zlib_dir}/inflate.c
            ${zlib_dir}/inftrees.c ${zlib_dir}/trees.c ${zlib_dir}/uncompr.c ${zlib_dir}/zutil.c)
target_include_directories(toolkit_zlib SYSTEM PUBLIC ${zlib_dir})

set(spng_dir ${TOOLKIT_SOURCE_libspng})
add_library(toolkit_spng STATIC ${spng_dir}/spng/spng.c)
target_include_directories(toolkit_spng SYSTEM PUBLIC ${spng_dir}/spng)
target_compile_definitions(toolkit_spng PUBLIC SPNG_STATIC)
# libspng has SIMD filters for x86 and 64-bit ARM; elsewhere (32-bit ARM) it says so at every
# build unless told to do without them.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|aarch64|arm64")
  target_compile_definitions(toolkit_spng PRIVATE SPNG_DISABLE_OPT)
endif()
target_link_libraries(toolkit_spng PUBLIC toolkit_zlib)
if(NOT WIN32)
  target_link_libraries(toolkit_spng PUBLIC m)
endif()

# Their code is theirs: this project's warning options are not for it.
foreach(library toolkit_zlib toolkit_spng)
  target_compile_options(${library} PRIVATE -w)
  set_target_properties(${library} PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE OFF)
endforeach()
