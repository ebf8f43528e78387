# How test code is built: the test programs, their support library and the
# fuzz corpus replays. The importer and the library keep the build type's
# flags; test code is built for a short build, not for fast code: its time
# goes into the library it calls, and its own -O2 -g cost most of the build.
#
# TW_TEST_CXX_FLAGS: replaces the build type's optimisation and debug level
# for test code in the optimised builds (not under TW_SANITIZE, whose flags
# the Makefile chooses). TW_TEST_LINKER: the linker of test programs (lld
# links the large static library several times faster than ld.bfd).
set(TW_TEST_CXX_FLAGS "-O0;-g0" CACHE STRING "Optimisation and debug flags of test code in optimised builds")
find_program(TW_LLD ld.lld)
if(TW_LLD AND NOT TW_FUZZ)
  set(tw_default_linker lld)
else()
  set(tw_default_linker "")
endif()
set(TW_TEST_LINKER "${tw_default_linker}" CACHE STRING "Linker of the test programs (-fuse-ld=...); empty: the compiler's")

# Most of a test file's compile time goes into parsing the headers it
# includes (GoogleTest, Boost, the library's): compiled a few files to a unit,
# a folder's tests parse them once per unit. (A precompiled header of those
# headers was tried: loading its 300 MB in every compile cost more than it
# saved when several compiles ran at once.)
set(TW_TEST_UNIT_FILES 8 CACHE STRING "Test files compiled together in one unit (1: each alone)")

# Compiles the files of test program `target` TW_TEST_UNIT_FILES to a unit.
# A TEST_F outside its fixture's anonymous namespace derives a class of the
# unit from one that is the file's alone: an error, so that it is mended
# where it is written.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-Werror=subobject-linkage TW_HAS_SUBOBJECT_LINKAGE)
function(tw_test_code_units target)
  if(TW_TEST_UNIT_FILES GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TW_TEST_UNIT_FILES})
  endif()
  if(TW_HAS_SUBOBJECT_LINKAGE)
    target_compile_options(${target} PRIVATE -Werror=subobject-linkage)
  endif()
endfunction()

# Builds `target` as test code.
function(tw_test_code target)
  if(NOT TW_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(${target} PRIVATE ${TW_TEST_CXX_FLAGS})
  endif()
  get_target_property(type ${target} TYPE)
  if(TW_TEST_LINKER AND (type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY"))
    target_link_options(${target} PRIVATE -fuse-ld=${TW_TEST_LINKER})
  endif()
endfunction()
