// libquarnix_opl exports its interface and nothing else: no private state behind a facade, no
// standard-library code it instantiates.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/exported_symbols.h"

namespace {

// Loads the built shared library from QUARNIX_BINARY_DIR and checks that its exported symbols are
// exactly the listed quarnix::opl names. ExportedNames reads the library and fills a set of names.
// It reports success through its `read` argument. The test then builds the expected set by
// prefixing each listed name with the namespace and compares the two sets for equality. Adding a
// public function or class member to the library means adding its name here. Any other export,
// such as a helper or a standard-library instantiation, fails the test.
TEST(OplLibrary, ExportsExactlyItsInterface) {
  const std::string library = std::string(QUARNIX_BINARY_DIR) + "/lib/libquarnix_opl.so";
  // Stops at once if the library was not built, and the failure message shows the path that was
  // tried.
  ASSERT_TRUE(std::filesystem::exists(library)) << library;
  bool read = false;
  // The returned set only counts if `read` came back true. An unreadable library would otherwise
  // look like one that exports nothing.
  const std::set<std::string> exported = quarnix::testing::ExportedNames(library, read);
  ASSERT_TRUE(read);
  std::set<std::string> expected;
  // The entries carry no parameter lists, so overloads of one name, such as several constructors,
  // share a single entry in the set.
  for (const char* name : {
           "play_midi_file",
           "LoadRenderConfigFromFile",
           "LoadRenderConfigFromJsonString",
           "WriteRenderedAudioToWavFile",
           "MidiFile::MidiFile",
           "MidiFile::~MidiFile",
           "MidiFile::Clear",
           "MidiFile::LoadFromBytes",
           "MidiFile::LoadFromFile",
           "MidiFile::Header",
           "MidiFile::Stats",
           "MidiFile::TempoChanges",
           "MidiFile::TimedEvents",
           "MidiFile::Tracks",
           "MidiChannelStream::MidiChannelStream",
           "MidiChannelStream::~MidiChannelStream",
           "MidiChannelStream::BuildFromMidiFile",
           "MidiChannelStream::Clear",
           "MidiChannelStream::Messages",
           "MidiChannelStream::Stats",
           "OplSynth::OplSynth",
           "OplSynth::~OplSynth",
           "OplSynth::ActiveVoiceCount",
           "OplSynth::Channels",
           "OplSynth::MaxVoiceCount",
           "OplSynth::ProcessMessage",
           "OplSynth::ProcessStream",
           "OplSynth::Reset",
           "OplSynth::Stats",
           "OplSynth::Voices",
           "OplRegisterStream::OplRegisterStream",
           "OplRegisterStream::~OplRegisterStream",
           "OplRegisterStream::BuildFromChannelStream",
           "OplRegisterStream::Clear",
           "OplRegisterStream::Stats",
           "OplRegisterStream::Writes",
           "OplAudioRenderer::OplAudioRenderer",
           "OplAudioRenderer::~OplAudioRenderer",
           "OplAudioRenderer::RenderStream",
           "OplAudioRenderer::RenderStreamChunked",
           "WavFileWriter::WavFileWriter",
           "WavFileWriter::~WavFileWriter",
           "WavFileWriter::AppendInterleavedSamples",
           "WavFileWriter::Close",
           "WavFileWriter::FramesWritten",
           "WavFileWriter::IsOpen",
           "WavFileWriter::Open",
       }) {
    // Each entry gets the namespace prefix here, so the list above stays short and the prefix is
    // written once.
    expected.insert(std::string("quarnix::opl::") + name);
  }
  // Comparing whole sets fails on an extra export as well as on a missing one, and gtest prints
  // both sets when they differ.
  EXPECT_EQ(exported, expected);
}

}  // namespace
