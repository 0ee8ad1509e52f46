# The network's per-sample kernel is compiled once per instruction set
# (source/LstmKernelSimd.cpp: x86-64 baseline, AVX2 with FMA, AVX-512) and
# chosen at run time from the CPU's features (source/LstmKernels.cpp).
# Elsewhere only the portable Eigen step is built.
#
#   vaskgrun_add_lstm_kernels (target)   adds the kernels and the dispatcher

set (vaskgrun_kernel_source "${CMAKE_CURRENT_LIST_DIR}/../source/LstmKernelSimd.cpp")
set (vaskgrun_dispatch_source "${CMAKE_CURRENT_LIST_DIR}/../source/LstmKernels.cpp")

if (CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x64)$" AND NOT CMAKE_OSX_ARCHITECTURES MATCHES "arm64")
    set (VASKGRUN_SIMD_KERNELS ON)
else()
    set (VASKGRUN_SIMD_KERNELS OFF)
endif()

if (VASKGRUN_SIMD_KERNELS)
    if (MSVC)
        set (vaskgrun_avx2_flags /arch:AVX2)
        set (vaskgrun_avx512_flags /arch:AVX512)
    else()
        # Only the multiply-adds written out are fused, so each path rounds
        # the same way whatever the compiler would contract.
        set (vaskgrun_avx2_flags -mavx2 -mfma -ffp-contract=off)
        set (vaskgrun_avx512_flags -mavx512f -mavx2 -mfma -ffp-contract=off)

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
    endif()

    foreach (isa avx2 avx512)
        add_library (VaskGrunKernel_${isa} OBJECT "${vaskgrun_kernel_source}")
        string (TOUPPER ${isa} isa_upper)
        target_compile_definitions (VaskGrunKernel_${isa} PRIVATE VASKGRUN_KERNEL_${isa_upper}=1)
        target_compile_options (VaskGrunKernel_${isa} PRIVATE ${vaskgrun_${isa}_flags})
        set_target_properties (VaskGrunKernel_${isa} PROPERTIES
            POSITION_INDEPENDENT_CODE ON
            CXX_VISIBILITY_PRESET hidden
            VISIBILITY_INLINES_HIDDEN ON)
    endforeach()
endif()

function (vaskgrun_add_lstm_kernels target)
    target_sources (${target} PRIVATE "${vaskgrun_dispatch_source}")

    if (VASKGRUN_SIMD_KERNELS)
        target_sources (${target} PRIVATE
            "${vaskgrun_kernel_source}"
            $<TARGET_OBJECTS:VaskGrunKernel_avx2>
            $<TARGET_OBJECTS:VaskGrunKernel_avx512>)
        target_compile_definitions (${target} PRIVATE VASKGRUN_HAS_SIMD_KERNELS=1)
    endif()
endfunction()
