# Run after JUCE writes the LV2 bundle's dsp.ttl. The vendor publishes no web
# address or e-mail; JUCE still writes them as empty IRIs ("<>"), which hosts
# resolve to the bundle's own file path and show as the author's homepage.
# Dropping the two empty fields leaves a correct description.
#
#   cmake -DTTL_FILE=<bundle>/dsp.ttl -P TidyLv2Description.cmake

file (READ "${TTL_FILE}" description)
string (REGEX REPLACE "\n[ \t]*foaf:homepage <> ;" "" description "${description}")
string (REGEX REPLACE "\n[ \t]*foaf:mbox <> ;" "" description "${description}")
file (WRITE "${TTL_FILE}" "${description}")
