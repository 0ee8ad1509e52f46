/*
 * Parses a saved state in one forward pass and returns views into the caller's own bytes, so those
 * bytes must outlive the result. read() bounds the text by the header's length, the first zero
 * byte and a UTF-8 check; a Scanner then walks it while a fixed array of open element names checks
 * the nesting. One malformed spot fails the whole read, with no partial result. The other lookups
 * pick from what read() collected.
 */
#include "SavedState.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace SavedState
{
    namespace
    {
        // Four magic bytes, then four length bytes; the text starts right after them.
        constexpr size_t headerSize = 8;
        constexpr unsigned char containerMagic[] = { 'V', 'C', '2', '!' };

        bool isSpace (char c) noexcept
        {
            return c == ' ' || c == '\t' || c == '\r' || c == '\n';
        }

        // A name is whatever stands before one of these characters. '!' and '?' are among them so
        // that "<!--" or a late "<?" yields an empty name, which read() refuses.
        bool endsName (char c) noexcept
        {
            return isSpace (c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\''
                   || c == '?' || c == '!' || c == '&';
        }

        // Walks the text; never moves past its end.
        class Scanner
        {
        public:
            explicit Scanner (std::string_view textToRead) noexcept
                : text (textToRead) {}

            bool atEnd() const noexcept { return position >= text.size(); }

            void skipSpace() noexcept
            {
                while (! atEnd() && isSpace (text[position]))
                    ++position;
            }

            // compare() clamps its length to what is left, so a short remainder just fails to
            // match. It would throw for a position beyond the size, which the scanner never
            // reaches.
            bool skip (std::string_view expected) noexcept
            {
                if (text.compare (position, expected.size(), expected) != 0)
                    return false;

                position += expected.size();
                return true;
            }

            // On failure the position stays where it was.
            bool skipPast (std::string_view terminator) noexcept
            {
                const auto end = text.find (terminator, position);

                if (end == std::string_view::npos)
                    return false;

                position = end + terminator.size();
                return true;
            }

            std::string_view name() noexcept
            {
                const auto start = position;

                while (! atEnd() && ! endsName (text[position]))
                    ++position;

                return text.substr (start, position - start);
            }

            // The closing quote must be of the kind that opened the value, so "it's" in double
            // quotes reads as it's. A raw '<' inside is refused, as XML does, and the position
            // moves only on success.
            std::optional<std::string_view> quoted() noexcept
            {
                if (atEnd() || (text[position] != '"' && text[position] != '\''))
                    return {};

                const auto end = text.find (text[position], position + 1);

                if (end == std::string_view::npos)
                    return {};

                const auto value = text.substr (position + 1, end - position - 1);

                if (value.find ('<') != std::string_view::npos)
                    return {};

                position = end + 1;
                return value;
            }

        private:
            std::string_view text;
            size_t position = 0;
        };

        // Moves forward only, so a second element called listTag adds no entries.
        enum class ListProgress
        {
            notYet,
            inside,
            done
        };
    } // namespace

    std::optional<Contents> read (const void* data,
                                  size_t sizeInBytes,
                                  std::string_view rootTag,
                                  std::string_view listTag)
    {
        // Checked before the header is touched; "<=" also demands at least one byte of text.
        if (data == nullptr || sizeInBytes <= headerSize || sizeInBytes > maxSizeInBytes)
            return {};

        const auto* bytes = static_cast<const unsigned char*> (data);

        if (std::memcmp (bytes, containerMagic, sizeof (containerMagic)) != 0)
            return {};

        // Put together byte by byte, which works for any alignment and machine byte order: 2c 01
        // 00 00 gives 44 + 256 = 300.
        const auto declaredLength = (uint32_t) bytes[4] | ((uint32_t) bytes[5] << 8)
                                    | ((uint32_t) bytes[6] << 16) | ((uint32_t) bytes[7] << 24);

        // The declared length is not relied on: 300 declared in a block of 108 bytes gives the 100
        // that follow the header.
        auto text = std::string_view (reinterpret_cast<const char*> (bytes + headerSize),
                                      std::min ((size_t) declaredLength, sizeInBytes - headerSize));

        // The writer ends the text with a zero byte; nothing after one is text.
        text = text.substr (0, text.find ('\0'));

        if (text.empty() || ! isValidUtf8 (text))
            return {};

        Scanner in (text);
        in.skipSpace();

        // The declaration may be absent; only one that opens without closing is an error.
        if (in.skip ("<?xml") && ! in.skipPast ("?>"))
            return {};

        // The first depth entries are the names still open, innermost last.
        std::array<std::string_view, maxNestingDepth> openElements;
        int depth = 0;
        bool rootSeen = false;
        auto list = ListProgress::notYet;
        Contents contents;

        for (;;)
        {
            in.skipSpace();

            if (in.atEnd())
                break;

            // Text between elements is not part of the state.
            if (! in.skip ("<"))
                return {};

            if (in.skip ("/"))
            {
                const auto name = in.name();
                in.skipSpace();

                // The test for depth 0 comes first, as it keeps the index from becoming -1.
                if (depth == 0 || name != openElements[(size_t) depth - 1] || ! in.skip (">"))
                    return {};

                --depth;

                // Back at depth 1, a child of the root has just closed; while inside, that child
                // is the list itself.
                if (depth == 1 && list == ListProgress::inside)
                    list = ListProgress::done;

                continue;
            }

            // An empty name also refuses comments, CDATA and declarations.
            const auto name = in.name();

            // Refusing at the full depth keeps the store at the loop's end within openElements. At
            // depth 0 only one element, the root, may open.
            if (name.empty() || depth == maxNestingDepth || (depth == 0 && (rootSeen || name != rootTag)))
                return {};

            ParameterEntry entry;
            bool hasId = false, hasValue = false, isEmptyElement = false;

            for (;;)
            {
                in.skipSpace();

                // Tried before a name is read, since '/' ends names and would leave an empty
                // attribute name.
                if (in.skip ("/>"))
                {
                    isEmptyElement = true;
                    break;
                }

                if (in.skip (">"))
                    break;

                const auto attribute = in.name();
                in.skipSpace();

                if (attribute.empty() || ! in.skip ("="))
                    return {};

                in.skipSpace();
                const auto value = in.quoted();

                if (! value)
                    return {};

                if (depth == 0)
                    contents.rootAttributes.push_back ({ attribute, *value });

                // The first of repeated attributes wins: id="a" id="b" gives a.
                if (attribute == "id" && ! hasId)
                {
                    entry.id = *value;
                    hasId = true;
                }
                else if (attribute == "value" && ! hasValue)
                {
                    entry.value = *value;
                    hasValue = true;
                }
            }

            if (depth == 0)
                rootSeen = true;

            // depth still counts only the parents here: the root is met at 0, the list at 1, its
            // entries at 2. Deeper elements are checked but not collected.
            if (depth == 2 && list == ListProgress::inside)
                contents.parameters.push_back (entry);

            // An empty list element has no end tag to finish it, so it is done at once.
            if (depth == 1 && list == ListProgress::notYet && name == listTag)
                list = isEmptyElement ? ListProgress::done : ListProgress::inside;

            if (! isEmptyElement)
                openElements[(size_t) depth++] = name;
        }

        // Text of nothing but whitespace leaves the loop at depth 0, which is why the root is
        // asked for too.
        if (depth != 0 || ! rootSeen)
            return {};

        return contents;
    }

    std::optional<std::vector<ParameterEntry>> readParameters (const void* data,
                                                               size_t sizeInBytes,
                                                               std::string_view rootTag,
                                                               std::string_view listTag)
    {
        if (auto contents = read (data, sizeInBytes, rootTag, listTag))
            return std::move (contents->parameters);

        return {};
    }

    std::optional<std::string_view> rootAttribute (const Contents& contents, std::string_view name)
    {
        for (const auto& attribute : contents.rootAttributes)
            if (attribute.name == name)
                return attribute.value;

        return {};
    }

    // Decodes each sequence and then checks the code point. For e2 82 ac the code goes 2, 130,
    // 8364 (U+20AC), above the smallest for three bytes, so it passes.
    bool isValidUtf8 (std::string_view text) noexcept
    {
        size_t i = 0;

        while (i < text.size())
        {
            const auto lead = (unsigned char) text[i];

            if (lead < 0x80)
            {
                ++i;
                continue;
            }

            size_t length;
            uint32_t code, smallest;

            if ((lead & 0xe0) == 0xc0)
            {
                length = 2;
                code = lead & 0x1fu;
                // The least code that needs this length. c0 af decodes to 47, below 0x80, and is
                // refused as an overlong form.
                smallest = 0x80;
            }
            else if ((lead & 0xf0) == 0xe0)
            {
                length = 3;
                code = lead & 0x0fu;
                smallest = 0x800;
            }
            else if ((lead & 0xf8) == 0xf0)
            {
                length = 4;
                code = lead & 0x07u;
                smallest = 0x10000;
            }
            else
            {
                return false;
            }

            // i is below the size here, so the subtraction cannot wrap; a sequence cut off by the
            // end fails.
            if (text.size() - i < length)
                return false;

            for (size_t k = 1; k < length; ++k)
            {
                const auto next = (unsigned char) text[i + k];

                if ((next & 0xc0) != 0x80)
                    return false;

                code = (code << 6) | (next & 0x3fu);
            }

            if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return false;

            i += length;
        }

        return true;
    }
} // namespace SavedState
