# The rooms of a house (platform/, fwbench/) keep their insides to themselves (cmake -P, from CTest):
#  - with a room's own include folders, its inner headers compile, and no other room's does,
#    named bare ("uart8250.h") or as a door would be ("platform/uart8250.h");
#  - with what a user of the doors has (every door library, the source tree), every door compiles
#    and no inner header does;
#  - no source names a path into a room's folder, which the source tree on the include path would
#    otherwise reach;
#  - the rooms' uses of each other have no cycle;
#  - a room's library is its folder's name after PREFIX (platform's hostserial/: fwhostserial).
# Arguments: CXX, STD (the standard's flag), WORK (a scratch folder), SOURCE_DIR, HOUSE, PREFIX, ROOMS, and
# per room FOLDER_<room>, INCLUDES_<room> and USES_<room> (what it links); OUTSIDE_INCLUDES.
# Lists are separated by "|".

cmake_minimum_required(VERSION 3.20)

string(REPLACE "|" ";" ROOMS "${ROOMS}")
string(REPLACE "|" ";" OUTSIDE_INCLUDES "${OUTSIDE_INCLUDES}")
file(MAKE_DIRECTORY "${WORK}")
set(failures "")

# Compiles a source that includes `header` with `includes`; sets `compiled` and, when it did
# not, whether the header was not found.
function(try_include includes header)
  set(flags "")
  foreach(dir IN LISTS includes)
    list(APPEND flags "-I${dir}")
  endforeach()
  file(WRITE "${WORK}/probe.cpp" "#include \"${header}\"\n")
  execute_process(COMMAND "${CXX}" ${STD} -fsyntax-only ${flags} "${WORK}/probe.cpp"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    set(compiled TRUE PARENT_SCOPE)
  else()
    set(compiled FALSE PARENT_SCOPE)
  endif()
  if(err MATCHES "(No such file or directory|file not found)")
    set(not_found TRUE PARENT_SCOPE)
  else()
    set(not_found FALSE PARENT_SCOPE)
  endif()
  set(error_text "${err}" PARENT_SCOPE)
endfunction()

macro(expect_compiles who includes header)
  try_include("${includes}" "${header}")
  if(NOT compiled)
    string(APPEND failures "${who}: \"${header}\" does not compile:\n${error_text}\n")
  endif()
endmacro()

macro(expect_not_found who includes header)
  try_include("${includes}" "${header}")
  if(compiled OR NOT not_found)
    string(APPEND failures "${who}: \"${header}\" is reachable\n")
  endif()
endmacro()

foreach(room IN LISTS ROOMS)
  file(GLOB doors_${room} RELATIVE "${FOLDER_${room}}/include" "${FOLDER_${room}}/include/${HOUSE}/*.h")
  file(GLOB inner_${room} RELATIVE "${FOLDER_${room}}/src" "${FOLDER_${room}}/src/*.h")
  string(REPLACE "|" ";" INCLUDES_${room} "${INCLUDES_${room}}")
endforeach()

foreach(room IN LISTS ROOMS)
  foreach(header IN LISTS inner_${room})
    expect_compiles("${room}" "${INCLUDES_${room}}" "${header}")
  endforeach()
  foreach(other IN LISTS ROOMS)
    if(NOT other STREQUAL room)
      foreach(header IN LISTS inner_${other})
        expect_not_found("${room}" "${INCLUDES_${room}}" "${header}")
        expect_not_found("${room}" "${INCLUDES_${room}}" "${HOUSE}/${header}")
      endforeach()
    endif()
  endforeach()
endforeach()

foreach(room IN LISTS ROOMS)
  foreach(header IN LISTS doors_${room})
    expect_compiles("a user of the doors" "${OUTSIDE_INCLUDES}" "${header}")
  endforeach()
  foreach(header IN LISTS inner_${room})
    expect_not_found("a user of the doors" "${OUTSIDE_INCLUDES}" "${header}")
    expect_not_found("a user of the doors" "${OUTSIDE_INCLUDES}" "${HOUSE}/${header}")
  endforeach()
endforeach()

# Paths into a room's folder, from anywhere in the tree.
set(room_folders "")
foreach(room IN LISTS ROOMS)
  get_filename_component(folder "${FOLDER_${room}}" NAME)
  list(APPEND room_folders "${folder}")
endforeach()
list(JOIN room_folders "|" room_folders)
foreach(top app bench commkit fuzz fwbench line platform record sim tests variants)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${top}/*.cpp" "${SOURCE_DIR}/${top}/*.h")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(line MATCHES "\"(${HOUSE}/(${room_folders})/|[^\"]*\\.\\./)")
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
        string(APPEND failures "${shown}: ${line}: a path into a room's folder\n")
      endif()
    endforeach()
  endforeach()
endforeach()

foreach(room IN LISTS ROOMS)
  get_filename_component(folder "${FOLDER_${room}}" NAME)
  if(NOT room STREQUAL "${PREFIX}${folder}")
    string(APPEND failures "${room}: the library of the room in ${folder}/ is not ${PREFIX}${folder}\n")
  endif()
endforeach()

# No cycle: rooms that use no room left are taken away until none is left.
set(left ${ROOMS})
while(left)
  set(taken "")
  foreach(room IN LISTS left)
    string(REPLACE "|" ";" uses "${USES_${room}}")
    set(uses_left FALSE)
    foreach(used IN LISTS uses)
      if(used IN_LIST left AND NOT used STREQUAL room)
        set(uses_left TRUE)
      endif()
    endforeach()
    if(NOT uses_left)
      list(APPEND taken ${room})
    endif()
  endforeach()
  if(NOT taken)
    list(JOIN left " " shown)
    string(APPEND failures "the rooms ${shown} use each other in a cycle\n")
    break()
  endif()
  list(REMOVE_ITEM left ${taken})
endwhile()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
