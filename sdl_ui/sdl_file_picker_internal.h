#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sdl_ui/sdl_picker_list.h"

namespace quarnix::frontend::gui::detail {

// The filters of the file pickers (extension compared lower-cased).
bool IsAllowedImage(const std::filesystem::path& path);   // .ima .img
bool IsHardDiskImage(const std::filesystem::path& path);  // .img
bool IsShaderFile(const std::filesystem::path& path);     // .glsl .glslp .frag .vert .fs .vs
bool IsTtfFontFile(const std::filesystem::path& path);    // .ttf .otf

// The rows of a folder in a file picker: "..", folders, then the files the filter accepts.
std::vector<PickerEntry> ReadEntries(const std::filesystem::path& folder, PickerFileFilter filter);

// The tag in front of a row's name in each picker.
std::string FloppyRowTag(const PickerEntry& entry);
std::string ShaderRowTag(const PickerEntry& entry);
std::string FontRowTag(const PickerEntry& entry);

}  // namespace quarnix::frontend::gui::detail
