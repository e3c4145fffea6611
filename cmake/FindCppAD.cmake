# CppAD from the cmeel-cppad wheel (or any prefix given by CppAD_ROOT / CMAKE_PREFIX_PATH).
# The wheel ships headers, the shared library and a pkg-config file, but no CMake package.
# A prefix path may also be a site-packages folder holding the wheel's cmeel.prefix.
set(_cppad_hints)
foreach(_prefix IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND _cppad_hints ${_prefix}/cmeel.prefix)
endforeach()
find_path(CppAD_INCLUDE_DIR cppad/cppad.hpp HINTS ${_cppad_hints} PATH_SUFFIXES include)
find_library(CppAD_LIBRARY NAMES cppad_lib HINTS ${_cppad_hints} PATH_SUFFIXES lib)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(CppAD REQUIRED_VARS CppAD_INCLUDE_DIR CppAD_LIBRARY)
if(CppAD_FOUND AND NOT TARGET CppAD::CppAD)
  add_library(CppAD::CppAD SHARED IMPORTED)
  set_target_properties(CppAD::CppAD PROPERTIES
    IMPORTED_LOCATION ${CppAD_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${CppAD_INCLUDE_DIR})
  get_filename_component(CppAD_LIBRARY_DIR ${CppAD_LIBRARY} DIRECTORY)
endif()
