# Route compilations through ccache when it is installed: JUCE's modules are
# large, and CI rebuilds from a fresh checkout on the same machine.
find_program (CCACHE_PROGRAM ccache)

if (CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set (CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    set (CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
