# The network's per-sample kernel is compiled once per instruction set
# (source/LstmKernelSimd.cpp) and chosen at run time from the CPU's features
# (source/LstmKernels.cpp): on x86-64 the baseline (SSE2), AVX2 with FMA and
# AVX-512; on AArch64 NEON. Elsewhere only the portable Eigen step is built.
#
# Which kernels a file holds is decided in the sources, from the compiler's
# architecture macros, so that a universal macOS build (one configure, one
# compile per architecture) gets the x86 kernels in its x86_64 slice and NEON
# in its arm64 slice. Here only the flags are chosen per architecture: in a
# universal build the AVX units are compiled for both slices, and are empty
# in the arm64 one.
#
#   vaskgrun_add_lstm_kernels (target)   adds the kernels and the dispatcher

set (vaskgrun_kernel_source "${CMAKE_CURRENT_LIST_DIR}/../source/LstmKernelSimd.cpp")
set (vaskgrun_dispatch_source "${CMAKE_CURRENT_LIST_DIR}/../source/LstmKernels.cpp")

if (CMAKE_OSX_ARCHITECTURES)
    set (vaskgrun_architectures ${CMAKE_OSX_ARCHITECTURES})
else()
    set (vaskgrun_architectures ${CMAKE_SYSTEM_PROCESSOR})
endif()

list (LENGTH vaskgrun_architectures vaskgrun_architecture_count)
set (VASKGRUN_X86_KERNELS OFF)
set (VASKGRUN_NEON_KERNEL OFF)

foreach (architecture IN LISTS vaskgrun_architectures)
    if (architecture MATCHES "^(x86_64|AMD64|amd64|x64)$")
        set (VASKGRUN_X86_KERNELS ON)
    elseif (architecture MATCHES "^(aarch64|arm64|ARM64)$")
        set (VASKGRUN_NEON_KERNEL ON)
    endif()
endforeach()

# Only the multiply-adds written out are fused, so each path rounds the same
# way whatever the compiler would contract (GCC contracts by default on
# AArch64, where every core has FMA).
if (NOT MSVC)
    set (vaskgrun_kernel_flags -ffp-contract=off)
endif()

set (vaskgrun_avx2_flags)
set (vaskgrun_avx512_flags)

if (VASKGRUN_X86_KERNELS)
    if (MSVC)
        set (vaskgrun_avx2_flags /arch:AVX2)
        set (vaskgrun_avx512_flags /arch:AVX512)
    else()
        set (vaskgrun_avx2_flags -mavx2 -mfma)
        set (vaskgrun_avx512_flags -mavx512f -mavx2 -mfma)

        if (CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            # GCC 12 takes the placeholder inside its own AVX-512 min/max
            # intrinsics for an uninitialised read (GCC bug 105593).
            list (APPEND vaskgrun_avx512_flags -Wno-maybe-uninitialized)
        endif()

        if (MINGW)
            # Windows aligns the stack to 16 bytes only; spilled AVX registers
            # must not be moved with the aligned instructions.
            list (APPEND vaskgrun_avx2_flags -Wa,-muse-unaligned-vector-move)
            list (APPEND vaskgrun_avx512_flags -Wa,-muse-unaligned-vector-move)
        endif()

        if (vaskgrun_architecture_count GREATER 1)
            # A universal build: the AVX flags reach only the x86_64 slice
            # (Apple's clang), the arm64 slice compiles the units empty.
            list (TRANSFORM vaskgrun_avx2_flags PREPEND "SHELL:-Xarch_x86_64 ")
            list (TRANSFORM vaskgrun_avx512_flags PREPEND "SHELL:-Xarch_x86_64 ")
        endif()
    endif()
endif()

if (VASKGRUN_X86_KERNELS)
    foreach (isa avx2 avx512)
        add_library (VaskGrunKernel_${isa} OBJECT "${vaskgrun_kernel_source}")
        string (TOUPPER ${isa} isa_upper)
        target_compile_definitions (VaskGrunKernel_${isa} PRIVATE VASKGRUN_KERNEL_${isa_upper}=1)
        target_compile_options (VaskGrunKernel_${isa} PRIVATE ${vaskgrun_kernel_flags} ${vaskgrun_${isa}_flags})
        set_target_properties (VaskGrunKernel_${isa} PROPERTIES
            POSITION_INDEPENDENT_CODE ON
            CXX_VISIBILITY_PRESET hidden
            VISIBILITY_INLINES_HIDDEN ON)
    endforeach()
endif()

function (vaskgrun_add_lstm_kernels target)
    target_sources (${target} PRIVATE "${vaskgrun_dispatch_source}")

    if (VASKGRUN_X86_KERNELS OR VASKGRUN_NEON_KERNEL)
        # The baseline kernel (SSE2 or NEON) is compiled with the target's own
        # flags (a sanitized test build checks it too).
        target_sources (${target} PRIVATE "${vaskgrun_kernel_source}")
        set_source_files_properties ("${vaskgrun_kernel_source}" TARGET_DIRECTORY ${target}
            PROPERTIES COMPILE_OPTIONS "${vaskgrun_kernel_flags}")
    endif()

    if (VASKGRUN_X86_KERNELS)
        target_sources (${target} PRIVATE
            $<TARGET_OBJECTS:VaskGrunKernel_avx2>
            $<TARGET_OBJECTS:VaskGrunKernel_avx512>)
    endif()
endfunction()
