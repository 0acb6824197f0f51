#pragma once
// What fwbench checks and makes before the first writer starts: the writer, the parameter file,
// the key script, the devices and the run folder. Each returns false with a one-line reason.
#include <string>
#include <vector>

namespace fwbench {

// The writer beside fwbench's own program first, then on PATH; a name with a slash as it is.
// The path is made absolute, since every writer starts in its own unit folder.
bool find_writer(const std::string& name, std::string& program, std::string& error);

// The parameter file as the writer takes it: the name's first 12 characters, the part up to a "."
// within its first 9 characters, plus ".DAT", found whatever its case in the argument's folder.
// `path` is that file, from fwbench's folder ("LINE1.PRM" gives "LINE1.DAT").
bool find_parameter_file(const std::string& argument, std::string& path, std::string& error);

// A key script: a file or a pipe of at most kKeyScriptLimit bytes.
inline constexpr size_t kKeyScriptLimit = 1 << 20;
bool read_key_script(const std::string& path, std::string& keys, std::string& error);

// A device argument: LABEL=DEVICE names the unit LABEL, unless the whole argument is a path that
// exists; a LABEL holds no "/".
struct DeviceArgument {
    std::string label;
    std::string device;
};
DeviceArgument parse_device_argument(const std::string& argument);

// The devices of the command line, each given once (also through a symlink), and each label once.
bool take_devices(const std::vector<std::string>& arguments, std::vector<DeviceArgument>& devices, std::string& error);

// fwbench-units/DATE-TIME in the current folder, made new (with -2, -3 ... when a run of the same
// second has it).
bool make_run_folder(std::string& folder, std::string& error);

}  // namespace fwbench
