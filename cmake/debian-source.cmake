# Third-party C libraries come as Debian's source packages, fetched by name and exact version with
# `apt-get source` (which applies Debian's patches) and compiled here for every target alike:
# nothing of their source is kept in the repository. They are fetched once per clone into a cache
# beside the sources (TOOLKIT_DEPS_DIR, by default build-deps/, which git ignores) and shared by
# every build folder; each fetch uses an apt sources list and package lists of its own, under
# the folder given as APT_DIR, and leaves the machine's apt configuration as it is.
#
# A fetch that fails leaves nothing behind that the next configure would trust: the package
# lists are fetched again by every configure that needs a source, and a source reaches its
# folder in the cache only whole. The message gives apt's own words and what to do about them.

set(TOOLKIT_DEBIAN_MIRROR "http://deb.debian.org/debian" CACHE STRING
    "The Debian archive whose source packages the third-party libraries come from")
set(TOOLKIT_DEBIAN_SUITE "bookworm" CACHE STRING "The Debian suite of those source packages")
set(TOOLKIT_DEBIAN_KEYRING /usr/share/keyrings/debian-archive-keyring.gpg)

# The libraries and their exact source versions, so that every build and every platform
# compiles the same code. Each entry: package, version, folder `apt-get source` unpacks it into,
# and a file of that folder the build compiles, by which an unpacked source is recognised.
set(TOOLKIT_DEBIAN_SOURCES
    "zlib|1:1.2.13.dfsg-1|zlib-1.2.13.dfsg|inflate.c"
    "libspng|0.7.3-3|libspng-0.7.3|spng/spng.c")

# What a failed fetch says besides apt's words: the cause, told from apt's output, and the way
# out of it. Sets `result`.
function(debian_source_advice package output result)
  set(mirror "${TOOLKIT_DEBIAN_MIRROR}")
  if(output MATCHES "NO_PUBKEY|not signed|signatures couldn't be verified|EXPKEYSIG|[Kk]eyring")
    string(CONCAT advice "apt cannot check the archive's signature with ${TOOLKIT_DEBIAN_KEYRING}: "
               "install Debian's keys (apt install debian-archive-keyring) and configure again.")
  elseif(output MATCHES "Failed to fetch|Could not resolve|Temporary failure resolving|Could not connect|Unable to connect|Connection failed|timed out")
    string(CONCAT advice "The archive ${mirror} cannot be reached from here. Configure again once it can: "
               "nothing needs deleting. Another mirror: -DTOOLKIT_DEBIAN_MIRROR=URL.")
  elseif(output MATCHES "Unable to find a source package|Can not find version|[Nn]o source package")
    string(CONCAT advice "${mirror} has no source package ${package} for ${TOOLKIT_DEBIAN_SUITE} of the "
               "upstream version this build compiles: -DTOOLKIT_DEBIAN_MIRROR= and "
               "-DTOOLKIT_DEBIAN_SUITE= name the archive and suite (bookworm, the default, has it).")
  else()
    set(advice "Configure again once the cause above is mended: nothing needs deleting.")
  endif()
  if(NOT CMAKE_CROSSCOMPILING AND NOT TOOLKIT_SANITIZE AND NOT TOOLKIT_FUZZ
     AND TOOLKIT_PNG_LIBRARIES STREQUAL "auto")
    string(APPEND advice "\nOr install the system's libspng and zlib, which this build then uses "
                         "and nothing is fetched:\n  ${TOOLKIT_PNG_PACKAGES}")
  endif()
  set(${result} "${advice}" PARENT_SCOPE)
endfunction()

# apt's own lines of a failure (errors and warnings), without its progress lines.
function(apt_failure_lines output result)
  string(REGEX MATCHALL "(^|\n)[EW]:[^\n]*" lines "${output}")
  string(REGEX REPLACE "(^|;)\n" "\\1" lines "${lines}")
  if(lines)
    list(JOIN lines "\n  " text)
  else()
    string(STRIP "${output}" text)
  endif()
  set(${result} "  ${text}" PARENT_SCOPE)
endfunction()

function(debian_source_fail package version output)
  apt_failure_lines("${output}" lines)
  debian_source_advice(${package} "${output}" advice)
  message(FATAL_ERROR "Fetching Debian's source package ${package} ${version} failed; apt says:\n"
                      "${lines}\n${advice}")
endfunction()

# Sets `result` to the folder holding the unpacked source of `package` at `version`, fetching it
# into `deps_dir` first when it is not there yet. A source is unpacked beside its final place and
# moved there in one step, so a folder there is whole (or was put there by hand, which works as
# well); concurrent configures of the same clone take turns through a lock.
function(debian_source package version folder witness deps_dir apt_dir result)
  set(final ${deps_dir}/${folder})
  set(${result} ${final} PARENT_SCOPE)
  if(EXISTS ${final}/${witness})
    return()
  endif()
  file(MAKE_DIRECTORY ${deps_dir})
  file(LOCK ${deps_dir}/.lock GUARD FUNCTION TIMEOUT 600)
  if(EXISTS ${final}/${witness})
    return()
  endif()

  find_program(TOOLKIT_APT_GET apt-get)
  find_program(TOOLKIT_DPKG_SOURCE dpkg-source)
  if(NOT TOOLKIT_APT_GET OR NOT TOOLKIT_DPKG_SOURCE)
    debian_source_advice(${package} "" advice)
    message(FATAL_ERROR "Fetching the source of ${package} needs apt-get and dpkg-source "
                        "(apt install dpkg-dev), or Debian's source package ${package} ${version} "
                        "unpacked (dpkg-source -x) as ${final}.\n${advice}")
  endif()
  if(NOT EXISTS ${TOOLKIT_DEBIAN_KEYRING})
    message(FATAL_ERROR "Fetching the source of ${package} checks Debian's archive against "
                        "${TOOLKIT_DEBIAN_KEYRING}, which is missing: "
                        "apt install debian-archive-keyring, and configure again.")
  endif()

  # The build's own apt state: its sources list, the package lists and the downloads.
  file(MAKE_DIRECTORY ${apt_dir}/lists/partial ${apt_dir}/cache/archives/partial)
  file(WRITE ${apt_dir}/sources.list
       "deb-src [signed-by=${TOOLKIT_DEBIAN_KEYRING}] "
       "${TOOLKIT_DEBIAN_MIRROR} ${TOOLKIT_DEBIAN_SUITE} main\n")
  set(apt_options
      -o Dir::Etc::SourceList=${apt_dir}/sources.list
      -o Dir::Etc::SourceParts=${apt_dir}/no-sources.d
      -o Dir::State::Lists=${apt_dir}/lists
      -o Dir::Cache=${apt_dir}/cache
      -o APT::Sandbox::User=root
      -q)
  # The lists are brought up to date once in every configure that fetches, so that lists a
  # failed or old update left are never taken for the archive's. apt-get update only warns when
  # the archive cannot be reached; --error-on=any makes that a failure.
  get_property(updated GLOBAL PROPERTY TOOLKIT_APT_LISTS_UPDATED)
  if(NOT updated)
    message(STATUS "Fetching Debian's source package lists into ${apt_dir}")
    execute_process(COMMAND ${TOOLKIT_APT_GET} ${apt_options} --error-on=any update
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      debian_source_fail(${package} ${version} "${output}")
    endif()
    set_property(GLOBAL PROPERTY TOOLKIT_APT_LISTS_UPDATED YES)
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
  # version (the folder says so), rather than fail a build on a machine that is otherwise fine.
  if(NOT status EQUAL 0 AND output MATCHES "Can not find version")
    file(REMOVE_RECURSE ${scratch})
    file(MAKE_DIRECTORY ${scratch})
    execute_process(COMMAND ${TOOLKIT_APT_GET} ${apt_options} source --only-source ${package}
                    WORKING_DIRECTORY ${scratch}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    file(GLOB dsc ${scratch}/${package}_*.dsc)
    if(status EQUAL 0 AND dsc AND IS_DIRECTORY ${scratch}/${folder})
      get_filename_component(taken ${dsc} NAME_WLE)
      string(REPLACE "${package}_" "" taken "${taken}")
      message(WARNING "${TOOLKIT_DEBIAN_SUITE} no longer has ${package} ${version}: took "
                      "${package} ${taken}, its current revision of the same upstream version.")
    elseif(status EQUAL 0)
      file(REMOVE_RECURSE ${scratch})
      message(FATAL_ERROR "${TOOLKIT_DEBIAN_SUITE} no longer has ${package} ${version}, and its "
                          "current version is another upstream version (not ${folder}), which "
                          "this build was not made for. Unpack Debian's source package ${package} "
                          "${version} (dpkg-source -x, from snapshot.debian.org) as ${final}.")
    endif()
  endif()
  if(NOT status EQUAL 0 OR NOT EXISTS ${scratch}/${folder}/${witness})
    file(REMOVE_RECURSE ${scratch})
    debian_source_fail(${package} ${version} "${output}")
  endif()
  file(REMOVE_RECURSE ${final})
  file(RENAME ${scratch}/${folder} ${final})
  file(REMOVE_RECURSE ${scratch})
endfunction()

# Sets TOOLKIT_SOURCE_<package> for every library of TOOLKIT_DEBIAN_SOURCES.
macro(debian_sources_fetch_all deps_dir apt_dir)
  foreach(entry ${TOOLKIT_DEBIAN_SOURCES})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 _package)
    list(GET fields 1 _version)
    list(GET fields 2 _folder)
    list(GET fields 3 _witness)
    debian_source(${_package} ${_version} ${_folder} ${_witness} ${deps_dir} ${apt_dir}
                  TOOLKIT_SOURCE_${_package})
  endforeach()
endmacro()
