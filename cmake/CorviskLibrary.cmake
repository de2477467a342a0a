# corvisk_add_library(Name SOURCES ... [INCLUDES ...] [PRIVATE_INCLUDES ...]
#                     [DEFINITIONS ...] [LIBRARIES ...] [PUBLIC ...] [PRIVATE ...])
#
# One of our companion libraries, compiled once into the object library
# NameObjects (position-independent code) and linked from those objects twice:
# the shared library Name (alias Corvisk::Name), which the plug-in, the host
# and the tests load, and the archive NameStatic (Corvisk::NameStatic) for a
# program that must need none of our shared libraries at run time.
#
# LIBRARIES names our other companion libraries this one builds on, by their
# shared names: Name links them shared and NameStatic links their archives.
# PUBLIC and PRIVATE are other targets, with target_link_libraries' meaning;
# INCLUDES are the public header folders, DEFINITIONS private definitions.
function(corvisk_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "SOURCES;INCLUDES;PRIVATE_INCLUDES;DEFINITIONS;LIBRARIES;PUBLIC;PRIVATE")
  set(objects ${name}Objects)
  list(TRANSFORM L_LIBRARIES APPEND Objects OUTPUT_VARIABLE library_objects)
  list(TRANSFORM L_LIBRARIES APPEND Static OUTPUT_VARIABLE library_archives)

  # The objects know the other libraries' headers only (an object library
  # linked by another one gives its usage requirements, never its objects).
  add_library(${objects} OBJECT ${L_SOURCES})
  set_target_properties(${objects} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${objects} PUBLIC ${L_INCLUDES} PRIVATE ${L_PRIVATE_INCLUDES})
  target_compile_definitions(${objects} PRIVATE ${L_DEFINITIONS})
  target_link_libraries(${objects} PUBLIC ${L_PUBLIC} ${library_objects} PRIVATE ${L_PRIVATE})

  # The shared library takes the objects privately and states its public
  # requirements itself, so that its users link neither the objects nor the
  # packages it uses inside.
  add_library(${name} SHARED)
  add_library(Corvisk::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${L_INCLUDES})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC} ${L_LIBRARIES} PRIVATE ${objects})
  target_link_options(${name} PRIVATE ${CORVISK_NO_UNDEFINED})

  # The archive's users link what its objects need, the packages used inside
  # included.
  add_library(${name}Static STATIC)
  add_library(Corvisk::${name}Static ALIAS ${name}Static)
  target_link_libraries(${name}Static PUBLIC ${objects} ${library_archives})
endfunction()
