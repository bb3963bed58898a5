# Cross toolchain for the Windows x86-64 build: mingw-w64's POSIX-threads GCC, static executables
# that need only the system's own DLLs. The rest of the Windows setup (the private include folder,
# GoogleTest, running tests under Wine) is in cmake/Windows.cmake, which the project includes.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNIX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNIX_MINGW_TRIPLE}-windres)

# Libraries and headers come only from the cross sysroot; programs (the build's tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TARNIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static, the C++ runtime and winpthreads included: a copied .exe runs on its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
