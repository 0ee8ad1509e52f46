# Run after JUCE writes the LV2 bundle's dsp.ttl.
#
# The vendor publishes no web address or e-mail; JUCE still writes them as
# empty IRIs ("<>"), which hosts resolve to the bundle's own file path and
# show as the author's homepage. The two empty fields are dropped.
#
# The version: LV2 has no major version (the plug-in's URI stands for it),
# and minor version 0 or an odd minor or micro version marks a development
# build that hosts should flag or hide. JUCE writes the project's minor and
# micro numbers, 0 and 0 for 1.0.0. The release is published as
# minor = 2 * (100 * major + minor) and micro = 2 * patch instead (200 and 0
# for 1.0.0): even, never 0, and growing with every release. The full version
# stays in doap:release.
#
#   cmake -DTTL_FILE=<bundle>/dsp.ttl -DVERSION=<major.minor.patch> -P TidyLv2Description.cmake

file (READ "${TTL_FILE}" description)
string (REGEX REPLACE "\n[ \t]*foaf:homepage <> ;" "" description "${description}")
string (REGEX REPLACE "\n[ \t]*foaf:mbox <> ;" "" description "${description}")

if (NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message (FATAL_ERROR "VERSION must be major.minor.patch, got '${VERSION}'")
endif()

math (EXPR lv2_minor "2 * (100 * ${CMAKE_MATCH_1} + ${CMAKE_MATCH_2})")
math (EXPR lv2_micro "2 * ${CMAKE_MATCH_3}")
string (REGEX REPLACE "lv2:minorVersion [0-9]+ ;" "lv2:minorVersion ${lv2_minor} ;" description "${description}")
string (REGEX REPLACE "lv2:microVersion [0-9]+ ;" "lv2:microVersion ${lv2_micro} ;" description "${description}")

if (NOT description MATCHES "lv2:minorVersion ${lv2_minor} ;" OR NOT description MATCHES "lv2:microVersion ${lv2_micro} ;")
    message (FATAL_ERROR "${TTL_FILE} has no lv2:minorVersion and lv2:microVersion to set")
endif()

file (WRITE "${TTL_FILE}" "${description}")
