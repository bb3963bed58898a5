# The Windows build's setup, included by the top CMakeLists.txt when it targets Windows.

# The cross compiler gets its header-only libraries from a folder of its own that holds links to
# just those, never the host's whole /usr/include (its glibc and Linux headers would shadow
# mingw-w64's). fmt goes in as headers too; common/fmt.cpp builds its compiled part once, as on
# Linux. kainjow is the welcome page's template library.
set(TARNIX_CROSS_INCLUDE_DIR ${PROJECT_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${TARNIX_CROSS_INCLUDE_DIR})
foreach(library boost nlohmann fmt kainjow)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${library} ${TARNIX_CROSS_INCLUDE_DIR}/${library} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${TARNIX_CROSS_INCLUDE_DIR})

# GCC 12's libstdc++ waits for atomics on Windows with a mutex and a condition variable, and can
# lose a wake-up there: the waiter compares the value before it takes the mutex, and the notifier
# signals without taking it. std::binary_semaphore waits this way, and so does std::stop_callback's
# destructor when the callback is running on another thread at that moment: a node asked to stop
# then hung for good in its heartbeat thread. The folder above holds a copy of the header with the
# two steps fixed (the value compared again under the mutex, the mutex taken before the signal),
# found first because it is searched before the compiler's own. A libstdc++ without this code
# (a newer one has it fixed) is used as it is.
find_file(TARNIX_LIBSTDCXX_ATOMIC_WAIT bits/atomic_wait.h
          PATHS ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(TARNIX_LIBSTDCXX_ATOMIC_WAIT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARNIX_LIBSTDCXX_ATOMIC_WAIT})
  file(READ ${TARNIX_LIBSTDCXX_ATOMIC_WAIT} atomic_wait)
  set(compare_then_lock "\
	if (__val == __old)
	  {
	    lock_guard<mutex> __l(_M_mtx);
	    _M_cv.wait(_M_mtx);
	  }")
  set(compare_under_lock "\
	if (__val == __old)
	  {
	    lock_guard<mutex> __l(_M_mtx);
	    __atomic_load(__addr, &__val, __ATOMIC_SEQ_CST);
	    if (__val == __old)
	      _M_cv.wait(_M_mtx);
	  }")
  set(signal_unlocked "\
#else
	if (__all)
	  _M_cv.notify_all();")
  set(signal_after_lock "\
#else
	{ lock_guard<mutex> __l(_M_mtx); }
	if (__all)
	  _M_cv.notify_all();")
  string(FIND "${atomic_wait}" "${compare_then_lock}" wait_at)
  string(FIND "${atomic_wait}" "${signal_unlocked}" signal_at)
  if(wait_at GREATER_EQUAL 0 AND signal_at GREATER_EQUAL 0)
    string(REPLACE "${compare_then_lock}" "${compare_under_lock}" atomic_wait "${atomic_wait}")
    string(REPLACE "${signal_unlocked}" "${signal_after_lock}" atomic_wait "${atomic_wait}")
    # Written only when it changes, so that a new configure run rebuilds nothing.
    set(fixed ${TARNIX_CROSS_INCLUDE_DIR}/bits/atomic_wait.h)
    set(written "")
    if(EXISTS ${fixed})
      file(READ ${fixed} written)
    endif()
    if(NOT written STREQUAL atomic_wait)
      file(WRITE ${fixed} "${atomic_wait}")
    endif()
  else()
    file(REMOVE ${TARNIX_CROSS_INCLUDE_DIR}/bits/atomic_wait.h)
  endif()
endif()

# Release as the Linux build optimises: -O3 builds slower under mingw, for no gain that matters.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")

# A unity build: mingw spends most of a file's time reading the same headers (windows.h, fmt,
# nlohmann, GoogleTest), so compiling a module's files a few at a time as one cuts the build to
# under half. File-local names must therefore differ between the files of a module.
set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

# Windows 10 and later; Asio needs the version named and its socket libraries linked.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
link_libraries(ws2_32 mswsock)

# The targets the Linux build gets from its packages, as header-only interfaces here.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
add_library(Boost::headers INTERFACE IMPORTED)
# Boost.URL has no Windows library here: its sources, which Boost ships for this, compile into a
# library of one generated file.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/boost_url/boost_url.cpp
     CONTENT "#include <boost/url/src.hpp>\n")
add_library(tarnix_boost_url STATIC ${PROJECT_BINARY_DIR}/boost_url/boost_url.cpp)
add_library(Boost::url ALIAS tarnix_boost_url)

# CTest runs the test programs under Wine, in a prefix inside this build tree. Its first start
# makes the prefix (about 12 s); scripts/windows-test keeps a wineserver running across the tests.
find_program(TARNIX_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(TARNIX_WINEPREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)

# GoogleTest built from Debian's sources for the cross target (Debian ships only Linux libraries).
# Added before the project's warning options, which are not GoogleTest's.
if(TARNIX_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
