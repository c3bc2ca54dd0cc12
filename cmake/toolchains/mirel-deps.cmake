# The image libraries scripts/build-image-libs.sh builds for a target, put
# where find_package looks when they are there; nothing changes otherwise.
#   mirel_use_deps_prefix(win32|linux32)
# The script's prefix is $MIREL_DEPS_DIR/<target>, else /opt/mirel-deps or
# the user's cache; a stamp file marks a finished one.
macro(mirel_use_deps_prefix target)
  # The script itself builds without its previous output.
  if(NOT MIREL_DEPS_IGNORE)
    if(DEFINED ENV{MIREL_DEPS_DIR})
      set(_mirel_deps_bases "$ENV{MIREL_DEPS_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
      set(_mirel_deps_bases /opt/mirel-deps "$ENV{XDG_CACHE_HOME}/mirel-deps")
    else()
      set(_mirel_deps_bases /opt/mirel-deps "$ENV{HOME}/.cache/mirel-deps")
    endif()
    foreach(_mirel_deps_base IN LISTS _mirel_deps_bases)
      set(MIREL_DEPS_PREFIX ${_mirel_deps_base}/${target})
      if(EXISTS ${MIREL_DEPS_PREFIX}/.mirel-deps-stamp)
        # A cross toolchain searches its roots only: the prefix is one.
        if("${target}" STREQUAL "win32")
          list(APPEND CMAKE_FIND_ROOT_PATH ${MIREL_DEPS_PREFIX})
          list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
          # zlib's import library would make the programs need zlib1.dll.
          set(ZLIB_USE_STATIC_LIBS ON)
        else()
          list(APPEND CMAKE_PREFIX_PATH ${MIREL_DEPS_PREFIX})
          list(REMOVE_DUPLICATES CMAKE_PREFIX_PATH)
        endif()
        break()
      endif()
      unset(MIREL_DEPS_PREFIX)
    endforeach()
    unset(_mirel_deps_base)
    unset(_mirel_deps_bases)
  endif()
endmacro()
