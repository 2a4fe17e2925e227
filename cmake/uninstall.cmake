# Removes every file that the last install from this build directory put in
# place, as listed in its install_manifest.txt, and then the directories of
# the program's own that this leaves empty. Run as the uninstall target or as
#   cmake -DMANIFEST=<build>/install_manifest.txt -P cmake/uninstall.cmake
# The manifest lists the paths without DESTDIR: an install into DESTDIR is
# undone with the same DESTDIR set.

if(NOT DEFINED MANIFEST)
  set(MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} does not exist (run the install first).")
endif()

file(STRINGS "${MANIFEST}" listed_files)
set(installed_files "")
foreach(file IN LISTS listed_files)
  list(APPEND installed_files "$ENV{DESTDIR}${file}")
endforeach()
set(failed "")
foreach(file IN LISTS installed_files)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      list(APPEND failed "${file}")
    endif()
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()

# The documentation directory belongs to the program alone; shared
# directories such as bin and man1 are left in place even when empty.
foreach(file IN LISTS installed_files)
  get_filename_component(directory "${file}" DIRECTORY)
  get_filename_component(name "${directory}" NAME)
  if(name STREQUAL "zov-net" AND IS_DIRECTORY "${directory}")
    file(GLOB left "${directory}/*")
    if(NOT left)
      file(REMOVE_RECURSE "${directory}")
    endif()
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "Could not remove: ${failed}")
endif()
