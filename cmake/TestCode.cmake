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

# The standard and Boost headers that test code includes most, directly or
# through the library's headers: the test programs and the fuzz replays each
# compile them once into a precompiled header that all their files reuse.
set(TW_TEST_PCH
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <fstream> <functional> <map> <memory>
  <mutex> <set> <sstream> <stdexcept> <string> <thread> <vector>
  <boost/algorithm/string.hpp> <boost/date_time/posix_time/posix_time.hpp> <boost/filesystem.hpp>
  <boost/lexical_cast.hpp> <boost/locale.hpp> <boost/log/sources/record_ostream.hpp>
  <boost/log/sources/severity_logger.hpp> <boost/log/utility/manipulators/add_value.hpp>
  <boost/property_tree/ptree.hpp> <boost/regex.hpp> <boost/thread/thread.hpp> <boost/tokenizer.hpp>
  <boost/variant.hpp>)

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
