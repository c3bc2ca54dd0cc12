# Finds libspng, which has no CMake package of its own: spng::spng.
# Debian's is a shared library; scripts/build-image-libs.sh's is static,
# which spng.h must be told (SPNG_STATIC), or on Windows it declares the
# functions DLL imports; a static one also brings in zlib.
find_path(SPNG_INCLUDE_DIR spng.h)
find_library(SPNG_LIBRARY NAMES spng)

if(SPNG_INCLUDE_DIR AND EXISTS ${SPNG_INCLUDE_DIR}/spng.h)
  file(STRINGS ${SPNG_INCLUDE_DIR}/spng.h _spng_version_lines
    REGEX "^#define SPNG_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
  foreach(_spng_part MAJOR MINOR PATCH)
    string(REGEX REPLACE ".*SPNG_VERSION_${_spng_part} ([0-9]+).*" "\\1"
      _spng_${_spng_part} "${_spng_version_lines}")
  endforeach()
  set(SPNG_VERSION ${_spng_MAJOR}.${_spng_MINOR}.${_spng_PATCH})
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(spng
  REQUIRED_VARS SPNG_LIBRARY SPNG_INCLUDE_DIR
  VERSION_VAR SPNG_VERSION)

if(spng_FOUND AND NOT TARGET spng::spng)
  add_library(spng::spng UNKNOWN IMPORTED)
  set_target_properties(spng::spng PROPERTIES
    IMPORTED_LOCATION ${SPNG_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${SPNG_INCLUDE_DIR})
  if(SPNG_LIBRARY MATCHES "\\.a$" AND NOT SPNG_LIBRARY MATCHES "\\.dll\\.a$")
    find_package(ZLIB REQUIRED)
    set_property(TARGET spng::spng PROPERTY INTERFACE_COMPILE_DEFINITIONS SPNG_STATIC)
    set_property(TARGET spng::spng PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
    if(NOT WIN32)
      set_property(TARGET spng::spng APPEND PROPERTY INTERFACE_LINK_LIBRARIES m)
    endif()
  endif()
endif()
mark_as_advanced(SPNG_INCLUDE_DIR SPNG_LIBRARY)
