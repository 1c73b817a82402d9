# Fails when a source or header under one of ROOTS (a ;-list of folders or files) includes by a path
# with a ".." segment anywhere in it ("../app/x.hpp", "core/../stack/x.hpp", "./../stack/x.hpp"): such
# an include climbs out of the folder it names, past the include paths the build declares for the
# folder (a staged folder is a symbolic link, so ".." lands in the source tree), and the layer check
# would not see it. Names every offending line.
#
#   cmake -DROOTS="src;libs;tests" [-DEXCLUDE=folder] -P no_parent_includes.cmake
if(NOT ROOTS)
  message(FATAL_ERROR "ROOTS not given")
endif()
set(found "")
foreach(root ${ROOTS})
  if(IS_DIRECTORY ${root})
    file(GLOB_RECURSE files ${root}/*.cpp ${root}/*.hpp ${root}/*.h ${root}/*.cc)
  else()
    set(files ${root})
  endif()
  foreach(file ${files})
    if(EXCLUDE AND file MATCHES "^${EXCLUDE}/")
      continue()
    endif()
    # A ".." between the opening quote or bracket (or a "/") and the closing one (or a "/").
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?\\.\\.[/\">]")
    foreach(line ${lines})
      string(APPEND found "${file}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that climb out of their folder:\n${found}")
endif()
message(STATUS "no include climbs out of its folder")
