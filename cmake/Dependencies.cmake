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

if (CMAKE_CROSSCOMPILING)
    # Eigen and nlohmann json are header-only, so the build machine's copies
    # serve any target. Their package files would put the build machine's
    # /usr/include (its C library!) in front of the cross compiler's own
    # headers, so only their header folders are taken.
    set (VASKGRUN_BUILD_MACHINE_INCLUDE_DIR /usr/include CACHE PATH "Where the build machine's Eigen and nlohmann json headers are")

    add_library (Eigen3::Eigen INTERFACE IMPORTED)
    target_include_directories (Eigen3::Eigen INTERFACE "${VASKGRUN_BUILD_MACHINE_INCLUDE_DIR}/eigen3")

    set (headers_only "${CMAKE_BINARY_DIR}/build-machine-headers")
    file (MAKE_DIRECTORY "${headers_only}")
    file (CREATE_LINK "${VASKGRUN_BUILD_MACHINE_INCLUDE_DIR}/nlohmann" "${headers_only}/nlohmann" SYMBOLIC)
    add_library (nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    target_include_directories (nlohmann_json::nlohmann_json INTERFACE "${headers_only}")
else()
    find_package (Eigen3 3.3 REQUIRED NO_MODULE)
    find_package (nlohmann_json 3.10 REQUIRED)
endif()

if (VASKGRUN_SYSTEM_JUCE AND WIN32)
    # Debian's JUCE leaves out its copies of zlib, libpng and libjpeg: the
    # Windows build links static builds of them (scripts/image-libraries).
    find_package (ZLIB REQUIRED)
    find_package (PNG REQUIRED)
    find_package (JPEG REQUIRED)
endif()

# Debian's JUCE leaves out its copies of libpng and libjpeg too, and links the
# system's into every JUCE target on Linux: a plug-in then needs the very
# sonames of the system it was built on (Debian's libjpeg.so.62, Ubuntu's
# libjpeg.so.8). That suits the Debian package (Debian's policy wants the
# system's libraries linked, not copies of them). Given a folder of static,
# position-independent builds (scripts/image-libraries), as the portable
# build does (scripts/build-portable), the binaries carry the decoders
# instead, their symbols kept inside each binary so that a host's own libpng
# or libjpeg never stands in for them.
set (VASKGRUN_IMAGE_LIBRARIES "" CACHE PATH "Static libpng and libjpeg for the Linux binaries to carry (scripts/image-libraries)")

if (VASKGRUN_IMAGE_LIBRARIES AND TARGET pkgconfig_JUCE_IMG_LINUX_DEPS)
    foreach (archive libpng16.a libjpeg.a)
        if (NOT EXISTS "${VASKGRUN_IMAGE_LIBRARIES}/lib/${archive}")
            message (FATAL_ERROR "no ${VASKGRUN_IMAGE_LIBRARIES}/lib/${archive}: scripts/image-libraries builds it")
        endif()
    endforeach()

    set_target_properties (pkgconfig_JUCE_IMG_LINUX_DEPS PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${VASKGRUN_IMAGE_LIBRARIES}/include"
        INTERFACE_COMPILE_OPTIONS ""
        INTERFACE_LINK_LIBRARIES "${VASKGRUN_IMAGE_LIBRARIES}/lib/libpng16.a;${VASKGRUN_IMAGE_LIBRARIES}/lib/libjpeg.a;z;m")
    # What links them keeps their symbols to itself (an executable would
    # otherwise offer them to the system's libfreetype, which links libpng).
    set (VASKGRUN_IMAGE_LINK_OPTIONS "LINKER:--exclude-libs,libpng16.a:libjpeg.a")
endif()
