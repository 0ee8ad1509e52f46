// Plays a fixed take through a VST3 or LV2 bundle, loaded with JUCE's own
// hosting, at a few pedal settings, and writes each output as raw 32-bit
// floats (channel after channel): the package tests compare what the
// portable build makes in the Debian 11 root with what the Debian 12 build
// makes here.
//
//   vaskgrun_plugin_render vst3|lv2 <bundle> <output folder>
//
// And it decodes pictures with the image code it is linked with, as the
// plug-ins built alongside it are (the portable build carries its own
// libpng), and prints each one's size and a hash of its pixels:
//
//   vaskgrun_plugin_render pictures <PNG file>...
//
// JUCE's LV2 hosting also loads ~/.lv2, where an installed copy would win
// over the bundle named: run it with a HOME of its own.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    constexpr int channels = 2;
    constexpr int length = 3 * 48000;

    struct Setting
    {
        const char* name;
        std::initializer_list<std::pair<const char*, float>> values; // parameter name, normalised value
    };

    // High drive on the first voicing, middle drive on the last with a bright
    // tone and the level turned down: the network's range of saturation and
    // each kind of tone filter.
    const Setting settings[] = {
        { "sustain-high", { { "Sustain", 0.9f }, { "Mode", 0.0f } } },
        { "sustain-middle-mode-3", { { "Sustain", 0.5f }, { "Mode", 1.0f }, { "Tone", 0.8f }, { "Output level", 0.35f } } },
    };

    // Plucked notes, each with a few partials and a quick decay, slightly
    // different in each channel.
    juce::AudioBuffer<float> makeTake()
    {
        juce::AudioBuffer<float> take (channels, length);
        const float notes[] = { 82.4f, 110.0f, 146.8f, 196.0f, 246.9f, 329.6f };
        const int noteLength = length / (int) std::size (notes);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < length; ++i)
            {
                const auto note = notes[i / noteLength];
                const auto t = (float) (i % noteLength) / (float) sampleRate;
                float value = 0.0f;

                for (int partial = 1; partial <= 5; ++partial)
                    value += std::sin (juce::MathConstants<float>::twoPi * note * (float) partial * t + 0.3f * (float) ch) / (float) partial;

                take.setSample (ch, i, 0.3f * value * std::exp (-3.0f * t));
            }

        return take;
    }

    juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& name)
    {
        for (auto* parameter : instance.getParameters())
            if (parameter->getName (100) == name)
                return parameter;

        return nullptr;
    }

    int fail (const juce::String& message)
    {
        std::fprintf (stderr, "vaskgrun_plugin_render: %s\n", message.toRawUTF8());
        return 1;
    }

    // FNV-1a over every pixel, as ARGB with its alpha not premultiplied.
    juce::uint64 pixelHash (const juce::Image& image)
    {
        juce::uint64 hash = 14695981039346656037ull;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto argb = image.getPixelAt (x, y).getARGB();

                for (int shift = 24; shift >= 0; shift -= 8)
                    hash = (hash ^ ((argb >> shift) & 0xffu)) * 1099511628211ull;
            }

        return hash;
    }

    int decodePictures (const juce::StringArray& files)
    {
        for (const auto& path : files)
        {
            const juce::File file (path);
            const auto image = juce::ImageFileFormat::loadFrom (file);

            if (! image.isValid())
                return fail ("cannot decode " + path);

            std::printf ("%s %dx%d %016llx\n", file.getFileName().toRawUTF8(), image.getWidth(), image.getHeight(), (unsigned long long) pixelHash (image));
        }

        return 0;
    }

    int run (const juce::StringArray& args)
    {
        if (args.size() > 1 && args[0] == "pictures")
            return decodePictures (juce::StringArray (args.begin() + 1, args.size() - 1));

        if (args.size() != 3 || (args[0] != "vst3" && args[0] != "lv2"))
            return fail ("usage: vaskgrun_plugin_render vst3|lv2 <bundle> <output folder>");

        const juce::File bundle (args[1]);
        const juce::File outputs (args[2]);

        if (! bundle.exists() || ! outputs.createDirectory())
            return fail ("no bundle " + bundle.getFullPathName() + ", or no output folder");

        std::unique_ptr<juce::AudioPluginFormat> format;
        juce::String fileOrIdentifier = bundle.getFullPathName();

        if (args[0] == "vst3")
        {
            format = std::make_unique<juce::VST3PluginFormat>();
        }
        else
        {
            // JUCE's LV2 hosting finds bundles in the folders it searches,
            // and in ~/.lv2 and /usr/lib/lv2 (give it a HOME of its own).
            const auto folder = bundle.getParentDirectory().getFullPathName();
            auto lv2 = std::make_unique<juce::LV2PluginFormat>();
            lv2->searchPathsForPlugins (juce::FileSearchPath (folder), false, false);
            fileOrIdentifier = VASKGRUN_LV2_URI;
            format = std::move (lv2);
        }

        juce::OwnedArray<juce::PluginDescription> types;
        format->findAllTypesForFile (types, fileOrIdentifier);

        if (types.size() != 1)
            return fail ("expected one plug-in in " + fileOrIdentifier + ", found " + juce::String (types.size()));

        const auto take = makeTake();

        for (const auto& setting : settings)
        {
            juce::String error;
            auto instance = format->createInstanceFromDescription (*types[0], sampleRate, blockSize, error);

            if (instance == nullptr)
                return fail ("cannot load " + fileOrIdentifier + ": " + error);

            // Set once prepared: preparing makes JUCE's LV2 host create a new
            // instance, whose ports a value set before has not reached.
            instance->prepareToPlay (sampleRate, blockSize);

            for (const auto& [name, value] : setting.values)
            {
                auto* found = findParameter (*instance, name);

                if (found == nullptr)
                    return fail (juce::String ("no parameter ") + name);

                found->setValueNotifyingHost (value);
            }

            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

            juce::AudioBuffer<float> output (channels, length);
            juce::MidiBuffer midi;

            for (int start = 0; start < length; start += blockSize)
            {
                const auto samples = std::min (blockSize, length - start);
                juce::AudioBuffer<float> block (channels, samples);

                for (int ch = 0; ch < channels; ++ch)
                    block.copyFrom (ch, 0, take, ch, start, samples);

                instance->processBlock (block, midi);

                for (int ch = 0; ch < channels; ++ch)
                    output.copyFrom (ch, start, block, ch, 0, samples);
            }

            instance->releaseResources();

            juce::FileOutputStream stream (outputs.getChildFile (juce::String (setting.name) + ".f32"));
            stream.setPosition (0);
            stream.truncate();

            for (int ch = 0; ch < channels; ++ch)
                stream.write (output.getReadPointer (ch), (size_t) length * sizeof (float));

            stream.flush();

            if (stream.getStatus().failed())
                return fail ("cannot write into " + outputs.getFullPathName());
        }

        return 0;
    }
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    return run (args);
}
