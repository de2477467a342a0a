# Cross build for 32-bit Windows with MinGW-w64 (POSIX threads, so that
# std::thread and std::mutex exist). CORVISK_WINDOWS_SYSROOT is the folder the
# Windows builds of the dependencies were installed into; the package search
# is confined to it and the compiler's own root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CORVISK_MINGW i686-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVISK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVISK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVISK_MINGW}-windres)

if(NOT CORVISK_WINDOWS_SYSROOT AND DEFINED ENV{CORVISK_WINDOWS_SYSROOT})
  set(CORVISK_WINDOWS_SYSROOT $ENV{CORVISK_WINDOWS_SYSROOT})
endif()
# Try-compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVISK_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${CORVISK_WINDOWS_SYSROOT} /usr/${CORVISK_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
