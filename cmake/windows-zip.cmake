# Packs the Windows programs into one zip, in a folder named like the zip, with a README written
# for Windows users (cmake/windows-zip-readme.txt: running the programs from a command prompt, the
# COM port names; nothing of building or testing on Linux) and the licence with those of the
# libraries linked in (NOTICES), as Windows text files (CR LF line ends).
#   cmake -DZIP=out/name.zip -DSOURCE_DIR=repo -DNOTICES=copyright -DPROGRAMS=a.exe|b.exe
#         -P windows-zip.cmake
get_filename_component(zip_dir ${ZIP} DIRECTORY)
get_filename_component(folder_name ${ZIP} NAME_WLE)
set(stage ${zip_dir}/zip-stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/${folder_name})

string(REPLACE "|" ";" programs "${PROGRAMS}")
file(COPY ${programs} DESTINATION ${stage}/${folder_name})

foreach(text ${SOURCE_DIR}/cmake/windows-zip-readme.txt:README.txt ${NOTICES}:LICENSE.txt)
  string(REPLACE ":" ";" names ${text})
  list(GET names 0 from)
  list(GET names 1 to)
  file(READ ${from} content)
  string(REPLACE "\r\n" "\n" content "${content}")
  string(REPLACE "\n" "\r\n" content "${content}")
  file(WRITE ${stage}/${folder_name}/${to} "${content}")
endforeach()

file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${folder_name}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot make ${ZIP}")
endif()
file(REMOVE_RECURSE ${stage})
