# Installs the build into a scratch prefix and checks the documents there:
# every relative link of the installed README and key table finds its file,
# and the manual page names the documentation directory of that prefix.
#   cmake -DBUILD_DIR=<build> -DSCRATCH=<dir> -DDOCDIR=<docdir, relative>
#         -P install_check.cmake
# The install runs as one component so that it keeps its own manifest and
# leaves the build's install_manifest.txt (the uninstall target's) alone.

set(prefix "${SCRATCH}/prefix")
set(docdir "${prefix}/${DOCDIR}")
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${prefix} -DCMAKE_INSTALL_COMPONENT=Unspecified
          -P ${BUILD_DIR}/cmake_install.cmake
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install into ${prefix} failed: ${result}")
endif()

set(faults "")
foreach(page README.md doc/keys.md)
  if(NOT EXISTS "${docdir}/${page}")
    list(APPEND faults "${page} is not installed")
    continue()
  endif()
  get_filename_component(folder "${docdir}/${page}" DIRECTORY)
  file(READ "${docdir}/${page}" text)
  string(REGEX MATCHALL "\\]\\([^)]+\\)" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\]\\(([^)#]*).*$" "\\1" target "${link}")
    if(target MATCHES "^[a-z]+:" OR target STREQUAL "")
      continue()
    endif()
    if(NOT EXISTS "${folder}/${target}")
      list(APPEND faults "${page} links ${target}, which is not installed")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE man_pages "${prefix}/*/zov-net.1")
if(NOT man_pages)
  list(APPEND faults "no manual page installed")
endif()
foreach(man_page IN LISTS man_pages)
  file(READ "${man_page}" text)
  string(FIND "${text}" "${docdir}/doc/keys.md" named)
  if(named EQUAL -1)
    list(APPEND faults "the manual page does not name ${docdir}/doc/keys.md")
  endif()
  if(text MATCHES "@[A-Z_]+@")
    list(APPEND faults "the manual page keeps a placeholder: ${CMAKE_MATCH_0}")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
if(faults)
  list(JOIN faults "\n  " listed)
  message(FATAL_ERROR "installed documents:\n  ${listed}")
endif()
