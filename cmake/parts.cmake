# One library per part. Each part is compiled seeing only its own folder
# and the public headers of the parts the layering lets it use: an include
# tree of links is made for it in the build, so that including anything
# else fails to compile. Each part links only the parts it may call, and
# every build links each part alone (below), so that a call across a
# forbidden edge fails to link.

# The public headers each part may include besides its own folder's.
set(ZOV_SEES_host "")
set(ZOV_SEES_runtime host/host.h host/host_types.h)
set(ZOV_SEES_sound runtime/runtime.h host/host.h host/host_types.h)
set(ZOV_SEES_console sound/sound.h runtime/runtime.h host/host.h host/host_types.h)
set(ZOV_SEES_flow console/console.h sound/sound.h runtime/runtime.h netmail/netmail.h
  host/host_types.h)
set(ZOV_SEES_door console/console.h sound/sound.h runtime/runtime.h netmail/netmail.h
  host/host.h host/host_types.h host/door_connection.h)
set(ZOV_SEES_netmail host/host.h host/host_types.h)

# The parts each part may call, in the order they are linked.
set(ZOV_USES_host "")
set(ZOV_USES_runtime host)
set(ZOV_USES_sound runtime host)
set(ZOV_USES_console sound runtime host)
set(ZOV_USES_flow console sound runtime netmail)
set(ZOV_USES_door console sound runtime netmail host)
set(ZOV_USES_netmail host)

set(ZOV_PARTS host runtime sound console flow door netmail)

foreach(part ${ZOV_PARTS})
  set(tree ${CMAKE_BINARY_DIR}/parts/${part})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${part} ${tree}/${part} SYMBOLIC)
  foreach(header ${ZOV_SEES_${part}})
    get_filename_component(folder ${header} DIRECTORY)
    file(MAKE_DIRECTORY ${tree}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${header} ${tree}/${header} SYMBOLIC)
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${part}/*.cpp)
  add_library(zov_${part} STATIC ${sources})
  target_include_directories(zov_${part} PRIVATE ${tree})
  target_compile_options(zov_${part} PRIVATE ${ZOV_WARNINGS})
  target_compile_definitions(zov_${part} PRIVATE ZOV_VERSION="${PROJECT_VERSION}")
  foreach(used ${ZOV_USES_${part}})
    target_link_libraries(zov_${part} PUBLIC zov_${used})
  endforeach()
endforeach()

target_include_directories(zov_host PRIVATE ${SDL2_INCLUDE_DIRS})
target_include_directories(zov_sound PRIVATE ${SDL2_INCLUDE_DIRS})
target_link_libraries(zov_host PUBLIC PkgConfig::TINFO ${CMAKE_DL_LIBS} pthread)
target_link_libraries(zov_sound PUBLIC pthread)
target_link_libraries(zov_runtime PUBLIC ${CMAKE_DL_LIBS})

# Each part linked alone: every object of the part, whether the program uses
# it or not, into an executable that has only the parts the part may call.
# A reference to anything else is an undefined symbol, so the build fails.
# The objects are the build's own; nothing is compiled again for the check.
set(ZOV_LAYER_MAIN ${CMAKE_BINARY_DIR}/parts/layer_link_main.cpp)
file(CONFIGURE OUTPUT ${ZOV_LAYER_MAIN} CONTENT "int main() { return 0; }\n")
add_custom_target(zov_layer_links)
foreach(part ${ZOV_PARTS})
  add_executable(zov_${part}_links_alone ${ZOV_LAYER_MAIN})
  target_link_libraries(zov_${part}_links_alone PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zov_${part}>")
  set_target_properties(zov_${part}_links_alone PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/parts)
  add_dependencies(zov_layer_links zov_${part}_links_alone)
endforeach()
