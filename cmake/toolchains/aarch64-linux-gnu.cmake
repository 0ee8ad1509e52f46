# Cross-compiles for 64-bit ARM Linux with Debian's cross compiler, against
# the arm64 libraries installed beside the build machine's own (multiarch).
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# scripts/build-aarch64 passes everything else that is needed.

set (CMAKE_SYSTEM_NAME Linux)
set (CMAKE_SYSTEM_PROCESSOR aarch64)

set (VASKGRUN_CROSS_TRIPLE aarch64-linux-gnu)
set (CMAKE_C_COMPILER ${VASKGRUN_CROSS_TRIPLE}-gcc)
set (CMAKE_CXX_COMPILER ${VASKGRUN_CROSS_TRIPLE}-g++)

# Libraries and package files come from the arm64 folders
# (/usr/lib/aarch64-linux-gnu); the headers are shared with the build
# machine's, which the cross compiler already searches.
set (CMAKE_LIBRARY_ARCHITECTURE ${VASKGRUN_CROSS_TRIPLE})
set (ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VASKGRUN_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set (ENV{PKG_CONFIG_PATH} "")

# ctest (and the LV2 bundle's description step, which loads the plug-in)
# runs the arm64 programs under qemu-aarch64, through a script that also ends
# what qemu leaves behind (see the script).
find_program (VASKGRUN_QEMU_AARCH64 qemu-aarch64)
if (VASKGRUN_QEMU_AARCH64)
    set (CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64-run")
endif()
