#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

/** Reads the plug-in's saved state without a general XML parser.

    A host hands back whatever bytes it kept, and those may be damaged or
    hostile, so only the small shape the plug-in writes is understood: JUCE's
    binary container ("VC2!", a 32-bit little-endian text length, the text)
    holding a root element with a list of parameter elements. Everything is
    checked before a value is used.
*/
namespace SavedState
{
    /** Larger blocks are not a state the plug-in wrote; its own are a few hundred bytes. */
    constexpr size_t maxSizeInBytes = 64 * 1024;

    /** Elements nested deeper than this are refused; the state itself needs three levels. */
    constexpr int maxNestingDepth = 8;

    /** One parameter element: its "id" and "value" attributes exactly as written
        (an absent attribute is empty). The views point into the data that was read.
    */
    struct ParameterEntry
    {
        std::string_view id;
        std::string_view value;
    };

    /** One attribute of the root element, its value exactly as written. */
    struct Attribute
    {
        std::string_view name;
        std::string_view value;
    };

    /** What a saved state holds: its parameter entries in the order written,
        and the root element's attributes (the state's version, the editor's size).
    */
    struct Contents
    {
        std::vector<ParameterEntry> parameters;
        std::vector<Attribute> rootAttributes;
    };

    /** Returns the contents of a saved state, or nothing if the data is not
        such a state.

        The data must be JUCE's binary XML container, at most maxSizeInBytes
        long, with text that is valid UTF-8 and well-formed in the subset the
        plug-in writes: an optional XML declaration, elements with quoted
        attributes, whitespace between tags, at most maxNestingDepth levels.
        Comments, text, CDATA and document types are refused. The root must be
        called rootTag; the entries are the child elements of its first child
        called listTag. Attribute values are not unescaped: the plug-in's own
        identifiers and numbers never need escaping.
    */
    std::optional<Contents> read (const void* data,
                                  size_t sizeInBytes,
                                  std::string_view rootTag,
                                  std::string_view listTag);

    /** The parameter entries of read(), or nothing if the data is not a state. */
    std::optional<std::vector<ParameterEntry>> readParameters (const void* data,
                                                               size_t sizeInBytes,
                                                               std::string_view rootTag,
                                                               std::string_view listTag);

    /** The value of the root attribute of that name, if the state has it. */
    std::optional<std::string_view> rootAttribute (const Contents& contents, std::string_view name);

    /** True if the bytes are well-formed UTF-8: shortest forms only, no
        surrogates, nothing above U+10FFFF.
    */
    bool isValidUtf8 (std::string_view text) noexcept;
} // namespace SavedState
