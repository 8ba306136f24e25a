# Cross-builds for 64-bit Windows with mingw-w64 (POSIX threads) against the
# libraries that scripts/windows-toolchain builds into its cache; programs run
# under Wine for CTest. scripts/windows-toolchain --print-cmake-args gives the
# arguments to configure with.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAMBREL_WINDOWS_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMBREL_WINDOWS_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMBREL_WINDOWS_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMBREL_WINDOWS_TARGET}-windres)

# The cache folder as the script finds it; kept in CMake's cache so that a
# re-run of CMake without the environment uses the same one.
if(NOT TAMBREL_WINDOWS_CACHE)
  if(NOT "$ENV{TAMBREL_WINDOWS_CACHE}" STREQUAL "")
    set(TAMBREL_WINDOWS_CACHE "$ENV{TAMBREL_WINDOWS_CACHE}")
  elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(TAMBREL_WINDOWS_CACHE "$ENV{XDG_CACHE_HOME}/tambrel/windows")
  else()
    set(TAMBREL_WINDOWS_CACHE "$ENV{HOME}/.cache/tambrel/windows")
  endif()
endif()
set(TAMBREL_WINDOWS_CACHE "${TAMBREL_WINDOWS_CACHE}" CACHE PATH "Where scripts/windows-toolchain builds")

# The finished libraries; while the script builds them it passes an empty list.
if(NOT DEFINED TAMBREL_WINDOWS_PREFIXES)
  include("${TAMBREL_WINDOWS_CACHE}/prefixes.cmake" OPTIONAL RESULT_VARIABLE tambrel_windows_prefixes_file)
  if(NOT tambrel_windows_prefixes_file)
    message(FATAL_ERROR "No Windows libraries in ${TAMBREL_WINDOWS_CACHE}: run scripts/windows-toolchain")
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAMBREL_WINDOWS_CACHE TAMBREL_WINDOWS_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/${TAMBREL_WINDOWS_TARGET} ${TAMBREL_WINDOWS_PREFIXES})
list(APPEND CMAKE_PREFIX_PATH ${TAMBREL_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers from the Windows libraries only, never the host's.
set(tambrel_windows_pkg_config "")
set(tambrel_windows_dlls "")
foreach(tambrel_windows_prefix IN LISTS TAMBREL_WINDOWS_PREFIXES)
  list(APPEND tambrel_windows_pkg_config "${tambrel_windows_prefix}/lib/pkgconfig")
  list(APPEND tambrel_windows_dlls "${tambrel_windows_prefix}/bin")
endforeach()
string(REPLACE ";" ":" tambrel_windows_pkg_config "${tambrel_windows_pkg_config}")
set(ENV{PKG_CONFIG_LIBDIR} "${tambrel_windows_pkg_config}")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Test programs find the DLLs through Wine's search path.
string(REPLACE ";" ":" tambrel_windows_dlls "${tambrel_windows_dlls}")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/windows-toolchain.d/wine-run;${tambrel_windows_dlls}")
