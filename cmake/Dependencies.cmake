# Third-party libraries. On Debian they all come from apt (scripts/setup).
# Where JUCE is not installed (a Windows or macOS developer box) it is fetched
# by tag instead; Debian's JUCE package also leaves out the Audio Unit
# wrapper, so the macOS build always uses the fetched copy.

set (VASKGRUN_JUCE_TAG "7.0.11" CACHE STRING "JUCE release fetched where no installed JUCE is used")
option (VASKGRUN_FETCH_JUCE "Fetch JUCE instead of using an installed copy" ${APPLE})

if (NOT VASKGRUN_FETCH_JUCE)
    find_package (JUCE CONFIG)
endif()

if (NOT JUCE_FOUND OR VASKGRUN_FETCH_JUCE)
    include (FetchContent)
    FetchContent_Declare (JUCE
        GIT_REPOSITORY https://github.com/juce-framework/JUCE.git
        GIT_TAG        ${VASKGRUN_JUCE_TAG}
        GIT_SHALLOW    TRUE)
    FetchContent_MakeAvailable (JUCE)
    set (VASKGRUN_SYSTEM_JUCE OFF)
else()
    set (VASKGRUN_SYSTEM_JUCE ON)
endif()

find_package (Eigen3 3.3 REQUIRED NO_MODULE)
find_package (nlohmann_json 3.10 REQUIRED)

if (VASKGRUN_SYSTEM_JUCE AND UNIX AND NOT APPLE)
    # Debian strips JUCE's bundled FLAC; the system library takes its place.
    find_package (PkgConfig REQUIRED)
    pkg_check_modules (FLAC REQUIRED IMPORTED_TARGET flac)
endif()
