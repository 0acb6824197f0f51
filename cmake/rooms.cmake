# Rooms: one folder and one library each, for platform/ and fwbench/ alike. A room's door headers
# are in <room>/include/<house>/ (its library's PUBLIC include folder, which holds them alone) and
# are included as "<house>/<door>.h", where the house is the folder the rooms are in (platform,
# fwbench); its inner headers and sources are in <room>/src/ (a PRIVATE include folder), so that
# whoever uses a room can include its doors and nothing else. A room uses another only through its
# doors; no two rooms use each other.
#
# fw_room(NAME FOLDER f SOURCES... [DOOR_USES rooms...] [USES rooms and libraries...]): DOOR_USES
# are the rooms whose doors this room's own doors include (PUBLIC), USES what its sources use
# (PRIVATE). Each room also has NAME_inner, its inner headers, for its own unit tests and nothing
# else.
function(fw_room name)
  cmake_parse_arguments(R "" "FOLDER" "SOURCES;DOOR_USES;USES" ${ARGN})
  get_filename_component(house ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${R_FOLDER})
  list(TRANSFORM R_SOURCES PREPEND ${dir}/src/)
  add_library(${name} STATIC ${R_SOURCES})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_link_libraries(${name} PUBLIC ${R_DOOR_USES} PRIVATE ${R_USES})
  add_library(${name}_inner INTERFACE)
  target_include_directories(${name}_inner INTERFACE ${dir}/src)
  target_link_libraries(${name}_inner INTERFACE ${name})
  set_property(GLOBAL APPEND PROPERTY FWRITER_ROOMS_${house} ${name})
  set_property(GLOBAL PROPERTY FWRITER_ROOM_FOLDER_${name} ${dir})
endfunction()

# The test that a house's rooms keep their insides (tests/rooms_check.cmake): tiny sources that
# include inner headers are compiled with each other room's include folders and with what a user
# of the doors has (`doors`, a library that links them all, and the source tree), and must not
# find them; the rooms' uses of each other have no cycle; each room's library is its folder's
# name after `prefix`.
function(fw_rooms_check house doors prefix)
  set(outside fw${house}_rooms_outside)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${outside}.cpp "")
  add_library(${outside} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_BINARY_DIR}/${outside}.cpp)
  target_include_directories(${outside} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${outside} PRIVATE ${doors})
  get_property(rooms GLOBAL PROPERTY FWRITER_ROOMS_${house})
  set(room_arguments "")
  foreach(room ${rooms})
    get_property(folder GLOBAL PROPERTY FWRITER_ROOM_FOLDER_${room})
    list(APPEND room_arguments "-DFOLDER_${room}=${folder}"
         "-DINCLUDES_${room}=$<JOIN:$<TARGET_PROPERTY:${room},INCLUDE_DIRECTORIES>,|>"
         "-DUSES_${room}=$<JOIN:$<TARGET_PROPERTY:${room},LINK_LIBRARIES>,|>")
  endforeach()
  list(JOIN rooms "|" room_list)
  add_test(NAME ${house}_rooms.InnerHeadersStayInsideAndUsesHaveNoCycle
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER}
                   "-DSTD=${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION}"
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${house}_rooms_check -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DHOUSE=${house} -DPREFIX=${prefix} "-DROOMS=${room_list}" ${room_arguments}
                   "-DOUTSIDE_INCLUDES=$<JOIN:$<TARGET_PROPERTY:${outside},INCLUDE_DIRECTORIES>,|>"
                   -P ${PROJECT_SOURCE_DIR}/tests/rooms_check.cmake)
endfunction()
