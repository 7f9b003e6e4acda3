# nlohmann-json and CLI11 are header-only and the same for every architecture,
# and Debian installs them once, outside any cross sysroot. A cross build
# takes their headers from this machine, through a folder of the build that
# holds nothing else: adding /usr/include itself would bring this machine's C
# library headers into the target's build.
#
#   ondrel_header_only(nlohmann_json::nlohmann_json nlohmann/json.hpp nlohmann)
#
# defines the target (when the package's own config did not) with the folder
# `nlohmann` of the directory that holds nlohmann/json.hpp; either way the
# target is visible to the whole build.
function(ondrel_header_only target header subdir)
  if(TARGET ${target})
    # A package's own config defines its target for one directory only;
    # every room of the build uses it.
    get_target_property(_global ${target} IMPORTED_GLOBAL)
    if(NOT _global)
      set_target_properties(${target} PROPERTIES IMPORTED_GLOBAL TRUE)
    endif()
    return()
  endif()
  string(MAKE_C_IDENTIFIER "ONDREL_HOST_${subdir}" _var)
  find_path(${_var} ${header} NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${_var})
    message(FATAL_ERROR "${header} not found: install the Debian package that has it (scripts/deps)")
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/host-headers/${subdir})
  file(MAKE_DIRECTORY ${_dir})
  if(NOT EXISTS ${_dir}/${subdir})
    file(CREATE_LINK ${${_var}}/${subdir} ${_dir}/${subdir} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_dir})
endfunction()
