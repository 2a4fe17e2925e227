# Checks the package's systemd units as systemd itself reads them, in a
# scratch root that holds the system's own units, the build installed under
# /usr and the two units where the package puts them:
#   systemd-analyze verify finds nothing to say about either unit (the
#   program and its manual page are found, every setting is known), and
#   systemd-analyze security rates the caller's service at most 2.0.
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DSCRATCH=<dir>
#         -P service_units_check.cmake

set(highest_exposure 2.0)
set(root "${SCRATCH}/root")
set(unit_dir "${root}/usr/lib/systemd/system")
set(units zov-net.socket zov-net@.service)

find_program(SYSTEMD_ANALYZE systemd-analyze REQUIRED)
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
          ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_COMPONENT=Unspecified
          -P ${BUILD_DIR}/cmake_install.cmake
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install into ${root} failed: ${result}")
endif()
# cp keeps the units' links, and names that CMake's lists would mangle.
file(MAKE_DIRECTORY "${unit_dir}")
execute_process(COMMAND cp -a /usr/lib/systemd/system/. "${unit_dir}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot copy the system's units: ${result}")
endif()
foreach(unit IN LISTS units)
  file(COPY "${SOURCE_DIR}/debian/${unit}" DESTINATION "${unit_dir}")
endforeach()

set(faults "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env MANPATH=${root}/usr/share/man
          ${SYSTEMD_ANALYZE} verify --root=${root} ${units}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  list(APPEND faults "systemd-analyze verify (status ${result}):\n${output}")
endif()

execute_process(
  COMMAND ${SYSTEMD_ANALYZE} security --offline=true --root=${root} --no-pager zov-net@.service
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(output MATCHES "Overall exposure level for [^:]*: ([0-9]+\\.[0-9])")
  set(exposure ${CMAKE_MATCH_1})
  message(STATUS "zov-net@.service: exposure ${exposure}")
  if(exposure GREATER highest_exposure)
    list(APPEND faults "exposure ${exposure} is above ${highest_exposure}:\n${output}")
  endif()
else()
  list(APPEND faults "systemd-analyze security gave no rating (status ${result}):\n${output}${errors}")
endif()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
