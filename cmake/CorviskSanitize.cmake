# CORVISK_SANITIZE=address builds with address and undefined-behaviour
# sanitizers, =thread with the thread sanitizer.
#
# gcc leaves float-cast-overflow out of "undefined", so it is named.
# clang links its sanitizer runtime statically into executables only, so a
# shared library (Corvisk.so) keeps the runtime's symbols undefined until the
# program that loads it provides them; CORVISK_NO_UNDEFINED is therefore empty
# for sanitized clang builds and -Wl,--no-undefined everywhere else.
#
# Sanitized builds optimise at -O1, the level sanitizers are made for: stacks
# in reports stay exact and the build costs a third less than at -O2.
set(CORVISK_NO_UNDEFINED -Wl,--no-undefined)
if(NOT CORVISK_SANITIZE STREQUAL "")
  add_compile_options(-O1)
endif()
if(CORVISK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(CORVISK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CORVISK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVISK_SANITIZE must be address, thread or empty, not '${CORVISK_SANITIZE}'")
endif()
if(NOT CORVISK_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CORVISK_NO_UNDEFINED "")
endif()

# CORVISK_BUILD_FUZZ builds the libFuzzer targets in fuzz/ (clang only). All
# of the project's code gets the fuzzer's coverage instrumentation, so that
# the fuzzer also sees the paths inside Pelgrin, Ostrel and Corvisk.so.
if(CORVISK_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVISK_BUILD_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  if(NOT CORVISK_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "CORVISK_BUILD_FUZZ needs -DCORVISK_SANITIZE=address")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
