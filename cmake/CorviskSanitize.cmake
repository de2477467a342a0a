# CORVISK_SANITIZE=address builds with address and undefined-behaviour
# sanitizers, =thread with the thread sanitizer.
if(CORVISK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(CORVISK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CORVISK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVISK_SANITIZE must be address, thread or empty, not '${CORVISK_SANITIZE}'")
endif()
