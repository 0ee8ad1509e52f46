/*
 * Asks the CPU and operating system once which vector instructions they can run, and turns the
 * answer into a choice of kernels. Availability checks read that cached answer, the best path is
 * the first available one in a fixed order, and an atomic override can replace it. Looking up a
 * path's function pointers is a separate step that does not consult the CPU, so availability has
 * to be settled before a kernel is called.
 */
#include "LstmKernels.h"

#include <atomic>
#include <initializer_list>

#if VASKGRUN_X86_KERNELS && defined(_MSC_VER) && ! defined(__clang__)
    #include <immintrin.h>
    #include <intrin.h>
#endif

namespace vaskgrun::lstm
{
    namespace
    {
        struct CpuFeatures
        {
            bool avx2 = false;
            bool fma = false;
            bool avx512f = false;
        };

        // Each path is compiled for exactly the features tested here; virtual
        // machines often hide unrelated bits, so no whole "level" is asked for.
        // Both compilers' answers include the operating system's support for
        // the wider registers (XGETBV), not only the CPU's.
        CpuFeatures askTheCpu() noexcept
        {
            CpuFeatures features;

#if VASKGRUN_X86_KERNELS && (defined(__GNUC__) || defined(__clang__))
            __builtin_cpu_init();
            features.avx2 = __builtin_cpu_supports ("avx2");
            features.fma = __builtin_cpu_supports ("fma");
            features.avx512f = __builtin_cpu_supports ("avx512f");
#elif VASKGRUN_X86_KERNELS && defined(_MSC_VER)
            int info[4] {};
            __cpuid (info, 1);
            // Bit 27 (OSXSAVE) must be set before XGETBV may run, as the instruction faults
            // otherwise. Without it the state mask stays 0 and all three features come out false.
            const auto osSavesRegisters = (info[2] & (1 << 27)) != 0;
            const auto hasFma = (info[2] & (1 << 12)) != 0;
            const auto registerState = osSavesRegisters ? _xgetbv (0) : 0;
            const auto osSavesYmm = (registerState & 0x6) == 0x6;
            // 0x6 covers the XMM and YMM state; 0xe6 adds the mask registers and both parts of the
            // ZMM state. A mask of 0x7 therefore allows AVX2 but not AVX-512: 0x7 & 0xe6 is 0x6.
            const auto osSavesZmm = (registerState & 0xe6) == 0xe6;
            // Overwrites info, so the leaf 1 bits had to be read out before this call.
            __cpuidex (info, 7, 0);
            features.avx2 = osSavesYmm && (info[1] & (1 << 5)) != 0;
            features.fma = osSavesYmm && hasFma;
            features.avx512f = osSavesZmm && (info[1] & (1 << 16)) != 0;
#endif
            return features;
        }

        const CpuFeatures& cpuFeatures() noexcept
        {
            // Initialised on the first call, even with several threads arriving at once; later
            // calls only read it.
            static const auto features = askTheCpu();
            return features;
        }

        // -1 means no override. Any other value is a KernelPath, and reference is 0, so the test
        // for an override is >= 0.
        std::atomic<int> preferredPathOverride { -1 };

        // Each architecture's kernels; the others are not compiled in.
#if VASKGRUN_X86_KERNELS
        constexpr Kernels sse2Kernels { &sse2::process, &sse2::processDelayed };
        constexpr Kernels avx2Kernels { &avx2::process, &avx2::processDelayed };
        constexpr Kernels avx512Kernels { &avx512::process, &avx512::processDelayed };
        // Empty braces make both pointers null, so getKernels can name every path without
        // referring to functions this architecture lacks.
        constexpr Kernels neonKernels {};
#elif VASKGRUN_NEON_KERNEL
        constexpr Kernels sse2Kernels {}, avx2Kernels {}, avx512Kernels {};
        constexpr Kernels neonKernels { &neon::process, &neon::processDelayed };
#else
        constexpr Kernels sse2Kernels {}, avx2Kernels {}, avx512Kernels {}, neonKernels {};
#endif
    } // namespace

    const char* getName (KernelPath path) noexcept
    {
        switch (path)
        {
            case KernelPath::reference:
                return "reference";
            case KernelPath::sse2:
                return "sse2";
            case KernelPath::avx2:
                return "avx2+fma";
            case KernelPath::avx512:
                return "avx512";
            case KernelPath::neon:
                return "neon";
        }

        return "unknown";
    }

    bool isAvailable (KernelPath path) noexcept
    {
        const auto& cpu = cpuFeatures();

        switch (path)
        {
            case KernelPath::reference:
                return true;
            case KernelPath::sse2:
                return VASKGRUN_X86_KERNELS != 0;
            case KernelPath::avx2:
                return cpu.avx2 && cpu.fma;
            case KernelPath::avx512:
                // With AVX-512F present but FMA hidden, this path and avx2 both drop out and
                // getBestPath settles on sse2.
                return cpu.avx512f && cpu.avx2 && cpu.fma;
            case KernelPath::neon:
                // Every AArch64 core has Advanced SIMD: nothing to ask.
                return VASKGRUN_NEON_KERNEL != 0;
        }

        return false;
    }

    KernelPath getBestPath() noexcept
    {
        // The order is the preference. sse2 and neon are never available in the same build, so
        // their relative order does not matter.
        for (auto path : { KernelPath::avx512, KernelPath::avx2, KernelPath::sse2, KernelPath::neon })
            if (isAvailable (path))
                return path;

        return KernelPath::reference;
    }

    KernelPath getPreferredPath() noexcept
    {
        // Loaded once, so the test and the cast see the same value even if another thread changes
        // the override.
        const auto forced = preferredPathOverride.load();
        return forced >= 0 ? static_cast<KernelPath> (forced) : getBestPath();
    }

    bool setPreferredPath (KernelPath path) noexcept
    {
        // Checked before storing, so getPreferredPath can return the override without checking it
        // again.
        if (! isAvailable (path))
            return false;

        preferredPathOverride = static_cast<int> (path);
        return true;
    }

    // Returns pointers even for a path this CPU cannot run, such as avx512 on an older x86-64
    // machine.
    Kernels getKernels (KernelPath path) noexcept
    {
        switch (path)
        {
            case KernelPath::reference:
                return {};
            case KernelPath::sse2:
                return sse2Kernels;
            case KernelPath::avx2:
                return avx2Kernels;
            case KernelPath::avx512:
                return avx512Kernels;
            case KernelPath::neon:
                return neonKernels;
        }

        return {};
    }
} // namespace vaskgrun::lstm
