// Keeping the flash in a host file between runs.
#pragma once

#include <cstdint>
#include <string>

#include "sim/flash.h"

namespace fwsim {

// Reads `path` into the flash when the file exists (a shorter file leaves the rest erased).
// Returns an error text, empty on success; a missing file is not an error.
std::string load_flash(Flash& flash, const std::string& path);

// Writes the whole flash to `path` through a temporary file in the same folder, so that a
// failed write leaves the old file as it was. Returns an error text, empty on success.
std::string save_flash(const Flash& flash, const std::string& path);

// The file of unit `unit` when each unit keeps its own: the number before the extension of the
// last name in `path` ("a/flash.bin": "a/flash.3.bin"), or after the name when it has none
// ("a.d/flash", ".flash": "a.d/flash.3", ".flash.3").
std::string unit_flash_path(const std::string& path, std::uint32_t unit);

}  // namespace fwsim
