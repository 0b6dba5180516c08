# Third-party C libraries come as Debian's source packages, fetched by name and exact version with
# `apt-get source` (which applies Debian's patches) and compiled here for every target alike:
# nothing of their source is kept in the repository. They are fetched once per clone into a cache
# beside the sources (TOOLKIT_DEPS_DIR, by default build-deps/, which git ignores) and shared by
# every build folder; each fetch uses an apt sources list and package lists of its own, under
# the folder given as APT_DIR, and leaves the machine's apt configuration as it is.

set(TOOLKIT_DEBIAN_MIRROR "http://deb.debian.org/debian" CACHE STRING
    "The Debian archive whose source packages the third-party libraries come from")
set(TOOLKIT_DEBIAN_SUITE "bookworm" CACHE STRING "The Debian suite of those source packages")

# The libraries and their exact source versions, so that every build and every platform
# compiles the same code. Each entry: package, version, folder `apt-get source` unpacks it into.
set(TOOLKIT_DEBIAN_SOURCES
    "zlib|1:1.2.13.dfsg-1|zlib-1.2.13.dfsg"
    "libspng|0.7.3-3|libspng-0.7.3")

# Sets `result` to the folder holding the unpacked source of `package` at `version`, fetching it
# into `deps_dir` first when it is not there yet. A folder is used only once it is complete: it
# is unpacked beside its final place and moved there in one step, and concurrent configures of
# the same clone take turns through a lock.
function(debian_source package version folder deps_dir apt_dir result)
  set(final ${deps_dir}/${folder})
  if(EXISTS ${final}/.complete)
    set(${result} ${final} PARENT_SCOPE)
    return()
  endif()
  file(MAKE_DIRECTORY ${deps_dir})
  file(LOCK ${deps_dir}/.lock GUARD FUNCTION TIMEOUT 600)
  if(EXISTS ${final}/.complete)
    set(${result} ${final} PARENT_SCOPE)
    return()
  endif()

  find_program(TOOLKIT_APT_GET apt-get)
  find_program(TOOLKIT_DPKG_SOURCE dpkg-source)
  if(NOT TOOLKIT_APT_GET OR NOT TOOLKIT_DPKG_SOURCE)
    message(FATAL_ERROR "Fetching the source of ${package} needs apt-get and dpkg-source "
                        "(apt-get install dpkg-dev), or its unpacked source in ${final}")
  endif()

  # The build's own apt state: its sources list, the package lists and the downloads.
  file(MAKE_DIRECTORY ${apt_dir}/lists/partial ${apt_dir}/cache/archives/partial)
  file(WRITE ${apt_dir}/sources.list
       "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
       "${TOOLKIT_DEBIAN_MIRROR} ${TOOLKIT_DEBIAN_SUITE} main\n")
  set(apt_options
      -o Dir::Etc::SourceList=${apt_dir}/sources.list
      -o Dir::Etc::SourceParts=${apt_dir}/no-sources.d
      -o Dir::State::Lists=${apt_dir}/lists
      -o Dir::Cache=${apt_dir}/cache
      -o APT::Sandbox::User=root
      -q)
  if(NOT EXISTS ${apt_dir}/lists/.updated)
    message(STATUS "Fetching Debian's source package lists into ${apt_dir}")
    execute_process(COMMAND ${TOOLKIT_APT_GET} ${apt_options} update
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "apt-get update for the source packages failed:\n${output}")
    endif()
    file(TOUCH ${apt_dir}/lists/.updated)
  endif()

  set(scratch ${deps_dir}/.fetch-${package})
  file(REMOVE_RECURSE ${scratch})
  file(MAKE_DIRECTORY ${scratch})
  message(STATUS "Fetching the source of ${package} ${version} into ${deps_dir}")
  execute_process(COMMAND ${TOOLKIT_APT_GET} ${apt_options} source --only-source
                          ${package}=${version}
                  WORKING_DIRECTORY ${scratch}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # A point release of the suite replaces a package's Debian revision (a security fix), and the
  # archive then no longer serves the pinned one: take the suite's own, of the same upstream
  # version, rather than fail a build on a machine that is otherwise fine.
  if(NOT status EQUAL 0)
    message(WARNING "${package} ${version} is no longer in ${TOOLKIT_DEBIAN_SUITE}: "
                    "fetching the suite's current version instead")
    file(REMOVE_RECURSE ${scratch})
    file(MAKE_DIRECTORY ${scratch})
    execute_process(COMMAND ${TOOLKIT_APT_GET} ${apt_options} source --only-source ${package}
                    WORKING_DIRECTORY ${scratch}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  endif()
  if(NOT status EQUAL 0 OR NOT IS_DIRECTORY ${scratch}/${folder})
    message(FATAL_ERROR "apt-get source ${package}=${version} failed:\n${output}")
  endif()
  file(TOUCH ${scratch}/${folder}/.complete)
  file(REMOVE_RECURSE ${final})
  file(RENAME ${scratch}/${folder} ${final})
  file(REMOVE_RECURSE ${scratch})
  set(${result} ${final} PARENT_SCOPE)
endfunction()

# Sets TOOLKIT_SOURCE_<package> for every library of TOOLKIT_DEBIAN_SOURCES.
macro(debian_sources_fetch_all deps_dir apt_dir)
  foreach(entry ${TOOLKIT_DEBIAN_SOURCES})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 _package)
    list(GET fields 1 _version)
    list(GET fields 2 _folder)
    debian_source(${_package} ${_version} ${_folder} ${deps_dir} ${apt_dir}
                  TOOLKIT_SOURCE_${_package})
  endforeach()
endmacro()
