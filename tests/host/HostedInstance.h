#pragma once

// What the hosted tests share: the one plug-in a bundle or URI holds,
// created as JUCE's hosting creates it for a host.

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

inline std::unique_ptr<juce::AudioPluginInstance> createHostedInstance (juce::AudioPluginFormat& format,
                                                                        const juce::String& fileOrIdentifier,
                                                                        double sampleRate,
                                                                        int blockSize)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, fileOrIdentifier);

    if (types.size() != 1)
    {
        ADD_FAILURE() << "expected one plug-in in " << fileOrIdentifier << ", found " << types.size();
        return nullptr;
    }

    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}
