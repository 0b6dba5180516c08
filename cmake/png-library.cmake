# The PNG decoder under the loader: libspng over zlib, as the target `toolkit_spng`, from one of
# two places chosen by TOOLKIT_PNG_LIBRARIES:
# - system: the Linux distribution's own shared libraries, found by pkg-config (`spng`, `zlib`).
#   A build needs nothing but the distribution's packages, works offline, and a Debian package of
#   it uses Debian's libraries, as Debian's policy asks;
# - source: Debian's source packages, fetched once (cmake/debian-source.cmake) and compiled into
#   static libraries with the project's own compiler and flags, so that the programs need no
#   library beyond the C library. Cross builds (Windows, ARM) have no system library of their
#   target to take, and the sanitized and fuzzing builds want zlib and the decoder instrumented
#   like the rest;
# - auto (the default): system for a native build that is neither sanitized nor fuzzing when
#   pkg-config finds both libraries, source otherwise.
# Sets TOOLKIT_PNG_FROM to `system` or `source`, and for source the folders of the sources as
# TOOLKIT_SOURCE_libspng and TOOLKIT_SOURCE_zlib.
set(TOOLKIT_PNG_LIBRARIES auto CACHE STRING
    "Where libspng and zlib come from: auto, system (pkg-config) or source (Debian's sources)")
set_property(CACHE TOOLKIT_PNG_LIBRARIES PROPERTY STRINGS auto system source)
if(NOT TOOLKIT_PNG_LIBRARIES MATCHES "^(auto|system|source)$")
  message(FATAL_ERROR "TOOLKIT_PNG_LIBRARIES is auto, system or source, not "
                      "\"${TOOLKIT_PNG_LIBRARIES}\"")
endif()

# The distributions' packages that give pkg-config's `spng` and `zlib`, for the messages.
set(TOOLKIT_PNG_PACKAGES
    "Debian, Ubuntu: apt install pkg-config libspng-dev zlib1g-dev
  Fedora:         dnf install pkgconf-pkg-config libspng-devel zlib-devel
  Arch Linux:     pacman -S pkgconf libspng zlib")

set(TOOLKIT_DEPS_DIR ${CMAKE_SOURCE_DIR}/build-deps CACHE PATH
    "Where Debian's sources are fetched to, once for every build folder of this clone")

set(TOOLKIT_PNG_FROM source)
if(TOOLKIT_PNG_LIBRARIES STREQUAL "system" OR
   (TOOLKIT_PNG_LIBRARIES STREQUAL "auto" AND NOT CMAKE_CROSSCOMPILING AND NOT TOOLKIT_SANITIZE
    AND NOT TOOLKIT_FUZZ))
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    # libspng's Meson build names its pkg-config file `spng`, its CMake build `libspng`: either
    # will do. 0.7 is the series whose calls and status codes bitmap/png.cpp uses.
    pkg_search_module(TOOLKIT_SYSTEM_SPNG QUIET IMPORTED_TARGET "spng>=0.7" "libspng>=0.7")
    pkg_check_modules(TOOLKIT_SYSTEM_ZLIB QUIET IMPORTED_TARGET zlib)
  endif()
  if(TOOLKIT_SYSTEM_SPNG_FOUND AND TOOLKIT_SYSTEM_SPNG_VERSION VERSION_GREATER_EQUAL 0.8)
    message(STATUS "The system's libspng is ${TOOLKIT_SYSTEM_SPNG_VERSION}, of a series this "
                   "build was not made for")
    set(TOOLKIT_SYSTEM_SPNG_FOUND NO)
  endif()
  if(TOOLKIT_SYSTEM_SPNG_FOUND AND TOOLKIT_SYSTEM_ZLIB_FOUND)
    set(TOOLKIT_PNG_FROM system)
  elseif(TOOLKIT_PNG_LIBRARIES STREQUAL "system")
    message(FATAL_ERROR "TOOLKIT_PNG_LIBRARIES=system, but pkg-config finds no libspng 0.7 "
                        "(spng) and zlib: install them,\n  ${TOOLKIT_PNG_PACKAGES}\n"
                        "or configure with -DTOOLKIT_PNG_LIBRARIES=source to build Debian's sources.")
  else()
    message(STATUS "pkg-config finds no libspng 0.7 and zlib here; the build compiles Debian's "
                   "sources of them instead (or install them:\n  ${TOOLKIT_PNG_PACKAGES})")
  endif()
endif()

if(TOOLKIT_PNG_FROM STREQUAL "system")
  message(STATUS "PNG decoder: the system's libspng ${TOOLKIT_SYSTEM_SPNG_VERSION} "
                 "and zlib ${TOOLKIT_SYSTEM_ZLIB_VERSION}")
  # zlib is a target of its own here too: the chunk walk and the tests' PNG fixtures call its
  # crc32 themselves.
  add_library(toolkit_zlib INTERFACE)
  target_link_libraries(toolkit_zlib INTERFACE PkgConfig::TOOLKIT_SYSTEM_ZLIB)
  add_library(toolkit_spng INTERFACE)
  target_link_libraries(toolkit_spng INTERFACE PkgConfig::TOOLKIT_SYSTEM_SPNG toolkit_zlib)
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/debian-source.cmake)

debian_sources_fetch_all(${TOOLKIT_DEPS_DIR} ${CMAKE_BINARY_DIR}/debian-apt)
message(STATUS "PNG decoder: libspng and zlib compiled from Debian's sources in ${TOOLKIT_DEPS_DIR}")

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
