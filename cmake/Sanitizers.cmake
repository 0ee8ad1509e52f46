# A build with every target compiled and linked under AddressSanitizer
# (VASKGRUN_SANITIZER=address) or ThreadSanitizer (=thread): the plug-in
# formats and the programs that host them, so a use after free, a data race
# or a lock-order inversion between a host's thread and the plug-in's own
# is reported where it happens. scripts/test builds the hosted tests so, each
# in a build folder of its own: one sanitizer runtime a process, and none
# that may share a process with RealtimeSanitizer's.

set (VASKGRUN_SANITIZER "" CACHE STRING "Sanitizer for every target: address, thread, or empty for none")
set_property (CACHE VASKGRUN_SANITIZER PROPERTY STRINGS "" address thread)

if (VASKGRUN_SANITIZER STREQUAL "")
    return()
endif()

if (NOT VASKGRUN_SANITIZER MATCHES "^(address|thread)$")
    message (FATAL_ERROR "VASKGRUN_SANITIZER must be address, thread or empty, not '${VASKGRUN_SANITIZER}'")
endif()

# Frame pointers and some debug information, for stacks that name the line.
add_compile_options (-fsanitize=${VASKGRUN_SANITIZER} -fno-omit-frame-pointer -g1)
add_link_options (-fsanitize=${VASKGRUN_SANITIZER})
