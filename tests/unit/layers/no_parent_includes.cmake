# Fails when a source or header under one of ROOTS (a ;-list of folders) includes by a path that
# climbs out of its folder ("#include "../..."): such an include reaches past the include paths the
# build declares for the folder, so the layer check would not see it. Names every offending line.
#
#   cmake -DROOTS="src;libs;tests" [-DEXCLUDE=folder] -P no_parent_includes.cmake
if(NOT ROOTS)
  message(FATAL_ERROR "ROOTS not given")
endif()
set(found "")
foreach(root ${ROOTS})
  file(GLOB_RECURSE files ${root}/*.cpp ${root}/*.hpp ${root}/*.h ${root}/*.cc)
  foreach(file ${files})
    if(EXCLUDE AND file MATCHES "^${EXCLUDE}/")
      continue()
    endif()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]\\.\\./")
    foreach(line ${lines})
      string(APPEND found "${file}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that climb out of their folder:\n${found}")
endif()
message(STATUS "no include climbs out of its folder")
