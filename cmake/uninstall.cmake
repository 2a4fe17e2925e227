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

# The documentation directory and the folders inside it belong to the
# program alone and go when they are left empty; shared directories such as
# bin and man1 are left in place even when empty.
foreach(file IN LISTS installed_files)
  get_filename_component(directory "${file}" DIRECTORY)
  if(NOT directory MATCHES "/doc/zov-net(/|$)")
    continue()
  endif()
  while(IS_DIRECTORY "${directory}")
    file(GLOB left "${directory}/*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${directory}")
    get_filename_component(name "${directory}" NAME)
    if(name STREQUAL "zov-net")
      break()
    endif()
    get_filename_component(directory "${directory}" DIRECTORY)
  endwhile()
endforeach()

if(failed)
  message(FATAL_ERROR "Could not remove: ${failed}")
endif()
