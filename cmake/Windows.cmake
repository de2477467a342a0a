# The Windows build (32-bit, MinGW-w64, cmake/mingw-i686.cmake): the
# companion libraries, the plug-in Corvisk.dll and the tests that make sense
# there, run under Wine. The Linux-only parts (libclamav, libzip, systemd,
# the page and its gateway, the Debian package) are left out.

# Wide Win32 calls by default, a lean <windows.h> without the min and max
# macros, Windows 7 as the oldest system the code may call.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# Boost 1.74's Asio uses std::exchange without including <utility>.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include utility>")
# The wire form's scanner uses SSE2, which every x86 Windows since 8 has.
add_compile_options(-msse2)
# -Wl,--no-undefined is the PE linker's only behaviour anyway.
set(CORVISK_NO_UNDEFINED "")
# A DLL without export marks exports all its functions, but none of the
# static libraries linked into it (libsodium, oneTBB): each DLL keeps its own.
add_link_options(-Wl,--exclude-libs,ALL)

find_package(Boost 1.74 REQUIRED)
target_compile_definitions(Boost::headers INTERFACE BOOST_BIND_GLOBAL_PLACEHOLDERS)
find_package(Threads REQUIRED)
# The static oneTBB of the sysroot links the thread library itself.
find_package(TBB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# libsodium's static archive needs SODIUM_STATIC in its headers, and the
# system's random source.
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_link_libraries(PkgConfig::SODIUM INTERFACE advapi32)

# The C++ runtime is one set of DLLs that every library and program of the
# program folder shares: standard library objects and exceptions cross the
# libraries' boundaries, which a runtime linked into each of them would not
# survive. They are copied beside the programs.
set(CORVISK_WINDOWS_RUNTIME)
foreach(runtime libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "The compiler does not know where ${runtime} is")
  endif()
  file(COPY ${runtime_path} DESTINATION ${CORVISK_BIN_DIR})
  list(APPEND CORVISK_WINDOWS_RUNTIME ${runtime_path})
endforeach()

add_subdirectory(contracts)
# CORVISK_EXPORT marks what Corvisk.dll exports: dllexport in the plug-in's
# own objects (the CORVISK_EXPORTS property), nothing anywhere else, so that
# a library including the shared headers exports none of it.
set_property(TARGET corvisk_contracts PROPERTY INTERFACE_COMPILE_DEFINITIONS
  "CORVISK_EXPORT=$<$<BOOL:$<TARGET_PROPERTY:CORVISK_EXPORTS>>:__declspec(dllexport)>")
add_subdirectory(platform/ostrel)
add_subdirectory(platform/pelgrin)
# Pelgrin.dll and PelgrinCore.dll, as the product names them. oneTBB's
# headers mark its functions for export, which would end the export of all
# the others: all are exported by request.
set_target_properties(PelgrinCore Pelgrin PROPERTIES PREFIX "" IMPORT_PREFIX "")
target_link_options(PelgrinCore PRIVATE -Wl,--export-all-symbols)
target_link_options(Pelgrin PRIVATE -Wl,--export-all-symbols)
add_subdirectory(plugin)

# The prefix is one program folder: the DLLs with the runtime they share.
install(TARGETS Corvisk Pelgrin PelgrinCore Ostrel RUNTIME DESTINATION . LIBRARY DESTINATION . ARCHIVE DESTINATION lib)
install(FILES ${CORVISK_WINDOWS_RUNTIME} DESTINATION .)

if(CORVISK_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  # Tests run in a Wine prefix of the build folder, prepared by
  # scripts/windows; the discovery of a program's tests starts Wine once.
  set(CORVISK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CORVISK_WINE_PREFIX} WINEARCH=win32 WINEDEBUG=-all wine)
  # The Windows-only tests, the plug-in's unit tests, and the companion
  # libraries' tests that hold for Windows.
  foreach(area windows unit/plugin unit/ostrel unit/ostrel_text integration/ostrel)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${area}/CMakeLists.txt)
      add_subdirectory(tests/${area})
    endif()
  endforeach()
endif()
