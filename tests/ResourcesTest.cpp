/*
 * Compares the resources compiled into the program with the files on disk and with the generated
 * lookup functions, then checks their content. One table pairs each resource's names with its data
 * and drives the lookup test; a second adds the size and visible area of the pictures and drives
 * the two PNG tests. Layout is read by a small chunk parser, transparency through JUCE's decoder,
 * so neither check leans on the other's code. The model is parsed as JSON and handed to the
 * network class. The tests share only constant tables, so they can run in any order.
 */
#include "BinaryData.h"
#include "RT_LSTM.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{
    struct Resource
    {
        const char* name;
        const char* originalFilename;
        const char* data;
        int size;
    };

    // The order must match BinaryData::namedResourceList, because the first test walks both with
    // one index.
    const Resource resources[] = {
        { "background_png", "background.png", BinaryData::background_png, BinaryData::background_pngSize },
        { "knob_png", "knob.png", BinaryData::knob_png, BinaryData::knob_pngSize },
        { "lightOff_png", "lightOff.png", BinaryData::lightOff_png, BinaryData::lightOff_pngSize },
        { "switchTop_png", "switchTop.png", BinaryData::switchTop_png, BinaryData::switchTop_pngSize },
        { "vasker_model_json", "vasker_model.json", BinaryData::vasker_model_json, BinaryData::vasker_model_jsonSize },
    };

    juce::File sourceFile (const char* originalFilename)
    {
        return juce::File (VASKGRUN_SOURCE_DIR).getChildFile ("resources").getChildFile (originalFilename);
    }

    // PNG stores numbers with the high byte first: bytes 00 00 01 68 give 256 + 104 = 360. Each
    // high byte is widened before its shift, so its top bit cannot land in an int's sign.
    uint32_t bigEndian32 (const uint8_t* p)
    {
        return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
    }

    struct Chunk
    {
        std::string type;
        std::vector<uint8_t> data;
    };

    // Returns the chunks in file order, without checking their CRCs. A wrong signature gives an
    // empty list and a cut-off chunk ends it early, which the caller notices as missing types.
    std::vector<Chunk> readChunks (const char* bytes, int size)
    {
        std::vector<Chunk> chunks;
        const auto* p = reinterpret_cast<const uint8_t*> (bytes);
        static const uint8_t signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

        if (size < 8 || std::memcmp (p, signature, 8) != 0)
            return chunks;

        // Around its data a chunk has 12 bytes: 4 for the length, 4 for the type and 4 for the
        // CRC.
        for (int offset = 8; offset + 12 <= size;)
        {
            const auto length = bigEndian32 (p + offset);

            // Summed in 64 bits, since a damaged length near 2^32 would wrap; past this check the
            // length fits an int.
            if (offset + 12 + (int64_t) length > size)
                break;

            chunks.push_back ({ std::string (reinterpret_cast<const char*> (p + offset + 4), 4),
                                std::vector<uint8_t> (p + offset + 8, p + offset + 8 + length) });
            offset += 12 + (int) length;
        }

        return chunks;
    }

    struct Picture
    {
        const char* data;
        int size;
        int width, height;
        juce::Rectangle<int> visibleArea; // alpha is zero outside it
    };

    // Areas are x, y, width, height, so 6, 4, 48, 48 spans columns 6 to 53 and rows 4 to 51.
    const Picture pictures[] = {
        { BinaryData::background_png, BinaryData::background_pngSize, 360, 640, { 0, 0, 360, 640 } },
        { BinaryData::knob_png, BinaryData::knob_pngSize, 92, 92, { 0, 0, 92, 92 } },
        { BinaryData::lightOff_png, BinaryData::lightOff_pngSize, 60, 60, { 6, 4, 48, 48 } },
        { BinaryData::switchTop_png, BinaryData::switchTop_pngSize, 44, 44, { 4, 4, 40, 40 } },
    };

    juce::uint8 alphaAt (const juce::Image& image, int x, int y)
    {
        return image.getPixelAt (x, y).getAlpha();
    }
} // namespace

TEST (Resources, TableMatchesTheFilesAndTheLookups)
{
    // An assertion rather than an expectation, because the loop indexes every table up to 5.
    ASSERT_EQ (BinaryData::namedResourceListSize, 5);

    for (int i = 0; i < 5; ++i)
    {
        const auto& resource = resources[i];
        EXPECT_STREQ (BinaryData::namedResourceList[i], resource.name);
        EXPECT_STREQ (BinaryData::originalFilenames[i], resource.originalFilename);
        EXPECT_EQ ((juce::int64) resource.size, sourceFile (resource.originalFilename).getSize()) << resource.name;

        // Starting from -1 proves that the call itself writes the size, on a hit here and on a
        // miss below.
        int size = -1;
        // This compares addresses, not text: the lookup must return the embedded array itself.
        EXPECT_EQ (BinaryData::getNamedResource (resource.name, size), resource.data) << resource.name;
        EXPECT_EQ (size, resource.size);

        size = -1;
        // Only the identifier is a key; the file name with its dot must miss and set the size to
        // 0.
        EXPECT_EQ (BinaryData::getNamedResource (resource.originalFilename, size), nullptr) << resource.originalFilename;
        EXPECT_EQ (size, 0);

        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (resource.name), resource.originalFilename);
        EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename (resource.originalFilename), nullptr);

        juce::MemoryBlock onDisk;
        sourceFile (resource.originalFilename).loadFileAsData (onDisk);
        EXPECT_EQ (onDisk, juce::MemoryBlock (resource.data, (size_t) resource.size)) << resource.name;
    }

    for (const auto* name : { "", "nothing_png" })
    {
        int size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (name, size), nullptr) << name;
        EXPECT_EQ (size, 0);
    }

    int size = -1;
    EXPECT_EQ (BinaryData::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);
}

TEST (Resources, NamesAreFoundByTheirHash)
{
    // Each name's 31-hash, with bytes taken as signed; any text with the same
    // hash finds the same resource.
    const std::pair<const char*, uint32_t> hashes[] = {
        { "background_png", 0x551AEF98 },
        { "knob_png", 0xE90704E0 },
        { "lightOff_png", 0xEF05DD63 },
        { "switchTop_png", 0x24C20E6B },
    };

    for (const auto& [name, expected] : hashes)
    {
        uint32_t hash = 0;
        for (const auto* p = name; *p != 0; ++p)
            hash = 31 * hash + (uint32_t) (int8_t) *p;
        EXPECT_EQ (hash, expected) << name;
    }

    // Raising one byte by 1 and lowering the next by 31 keeps the hash.
    int size = 0;
    // Changing only "g" to "h" moves the hash by 1 and misses. In the next line "n" to "o" adds 31
    // and "g" (103) to "H" (72) takes 31 away, so the picture is found.
    EXPECT_EQ (BinaryData::getNamedResource ("knob_pnh", size), nullptr);
    EXPECT_EQ (BinaryData::getNamedResource ("knob_poH", size), BinaryData::knob_png);
}

TEST (Resources, PicturesHaveTheExactPngLayout)
{
    for (const auto& picture : pictures)
    {
        const auto chunks = readChunks (picture.data, picture.size);
        std::vector<std::string> types;
        for (const auto& chunk : chunks)
            types.push_back (chunk.type);

        // Comparing the whole list also catches an unreadable picture, and it makes the fixed
        // indices 0 to 3 below valid.
        ASSERT_EQ (types, (std::vector<std::string> { "IHDR", "pHYs", "sRGB", "gAMA", "IDAT", "IEND" })) << picture.width;

        const auto& header = chunks[0].data;
        ASSERT_EQ (header.size(), 13u);
        EXPECT_EQ ((int) bigEndian32 (header.data()), picture.width);
        EXPECT_EQ ((int) bigEndian32 (header.data() + 4), picture.height);
        EXPECT_EQ (header[8], 8); // bit depth
        EXPECT_EQ (header[9], 6); // RGBA
        EXPECT_EQ (header[12], 0); // not interlaced

        const auto& phys = chunks[1].data;
        ASSERT_EQ (phys.size(), 9u);
        // Pixels per unit across and down, with unit 1 meaning the metre: 5669 per metre is about
        // 144 dpi.
        EXPECT_EQ (bigEndian32 (phys.data()), 5669u);
        EXPECT_EQ (bigEndian32 (phys.data() + 4), 5669u);
        EXPECT_EQ (phys[8], 1);

        EXPECT_EQ (chunks[2].data, std::vector<uint8_t> { 0 });
        ASSERT_EQ (chunks[3].data.size(), 4u);
        // PNG stores gamma times 100000, so this is 1 / 2.2.
        EXPECT_EQ (bigEndian32 (chunks[3].data.data()), 45455u);
    }
}

TEST (Resources, PicturesAreTransparentOutsideTheirShapes)
{
    for (const auto& picture : pictures)
    {
        const auto image = juce::ImageFileFormat::loadFrom (picture.data, (size_t) picture.size);
        ASSERT_TRUE (image.isValid());
        ASSERT_EQ (image.getWidth(), picture.width);
        ASSERT_EQ (image.getHeight(), picture.height);

        // Corners are checked apart because the background and the knob have a visible area as
        // large as the picture, which leaves the loop below nothing to test for them.
        const auto w = picture.width - 1, h = picture.height - 1;
        for (const auto& corner : { juce::Point<int> { 0, 0 }, { w, 0 }, { 0, h }, { w, h } })
            EXPECT_EQ (alphaAt (image, corner.x, corner.y), 0) << picture.width << " corner " << corner.toString();

        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                if (! picture.visibleArea.contains (x, y))
                {
                    ASSERT_EQ (alphaAt (image, x, y), 0) << picture.width << " at " << x << ", " << y;
                }
    }
}

TEST (Resources, TheEmbeddedModelParsesAndLoads)
{
    const std::string text (BinaryData::vasker_model_json, (size_t) BinaryData::vasker_model_jsonSize);
    EXPECT_EQ (text.front(), '{');
    EXPECT_NE (text.back(), '\n');

    const auto document = nlohmann::json::parse (text);
    // Checked on the text, because parsing drops the spacing and the order of the keys.
    EXPECT_EQ (text.find ("{\"model_data\": {"), 0u);

    RT_LSTM network;
    EXPECT_NO_THROW (network.load_json (document));
}
