# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# scripts/build-windows passes everything else that is needed.

set (CMAKE_SYSTEM_NAME Windows)
set (CMAKE_SYSTEM_PROCESSOR x86_64)

set (VASKGRUN_MINGW_TRIPLE x86_64-w64-mingw32)
set (CMAKE_C_COMPILER ${VASKGRUN_MINGW_TRIPLE}-gcc-posix)
set (CMAKE_CXX_COMPILER ${VASKGRUN_MINGW_TRIPLE}-g++-posix)
set (CMAKE_RC_COMPILER ${VASKGRUN_MINGW_TRIPLE}-windres)

# Target libraries and headers come only from the MinGW tree and from folders
# the build adds to CMAKE_FIND_ROOT_PATH; build-machine programs stay usable.
list (APPEND CMAKE_FIND_ROOT_PATH /usr/${VASKGRUN_MINGW_TRIPLE})
set (CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set (CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A module that depends only on DLLs every Windows has: the GCC runtime, the
# C++ library and winpthread are linked in statically.
set (CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set (CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set (CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# ctest runs the Windows programs through Wine.
find_program (VASKGRUN_WINE wine)
if (VASKGRUN_WINE)
    set (CMAKE_CROSSCOMPILING_EMULATOR "${VASKGRUN_WINE}")
endif()
