# Project-wide helpers for targets.

# Warnings for project code only (third-party headers come in as system includes).
function(ovalin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OVALIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Puts a deliverable into the staged program folder with $ORIGIN as its run path.
function(ovalin_stage target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${OVALIN_STAGE_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${OVALIN_STAGE_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  set_property(GLOBAL APPEND PROPERTY OVALIN_STAGED_TARGETS ${target})
endfunction()

# Copies a data file into the staged program folder at build time.
function(ovalin_stage_file target_name source)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${OVALIN_STAGE_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${OVALIN_STAGE_DIR}/${name}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target_name} DEPENDS ${OVALIN_STAGE_DIR}/${name})
  set_property(GLOBAL APPEND PROPERTY OVALIN_STAGED_TARGETS ${target_name})
endfunction()

# A plug-in module: loaded with dlopen by the plug-in core, named <name>.so, no lib prefix.
function(ovalin_plugin target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  ovalin_warnings(${target})
  ovalin_stage(${target})
  # A module must carry everything it needs; under the sanitizers their runtime comes from the
  # program instead, so the check is left out there.
  if(NOT OVALIN_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# A GoogleTest executable registered with CTest.
#   ovalin_test(NAME name SOURCES ... LIBS ... [PROPERTIES ...])
# The kernel-object namespace of the tests `name` of this build folder. Each gets its own: tests
# that fill the lock table or kill lock holders on purpose then never meet the locks of other
# tests, nor those of a second build running its tests at the same time.
function(ovalin_test_namespace out name)
  string(MD5 build_tag "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${build_tag}" 0 8 build_tag)
  set(${out} "t${build_tag}-${name}" PARENT_SCOPE)
endfunction()

function(ovalin_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;DEPENDS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  ovalin_warnings(${T_NAME})
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  # Test names start with the executable's name, so `ctest -R <name>` selects one component.
  ovalin_test_namespace(namespace ${T_NAME})
  # One variable per property: the discovered tests' property lists split a value at ';'.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 TEST_PREFIX "${T_NAME}."
    PROPERTIES TIMEOUT 120 ${T_PROPERTIES}
      ENVIRONMENT "OVALIN_STAGE_DIR=${OVALIN_STAGE_DIR}"
      ENVIRONMENT_MODIFICATION "OVALIN_KOBJ_NAMESPACE=set:${namespace}")
endfunction()
