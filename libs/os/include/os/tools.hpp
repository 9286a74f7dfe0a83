// The command-line tools the service runs, named by their macOS absolute paths
// ("/usr/bin/hdiutil", "/bin/launchctl", "/usr/sbin/networksetup", ...). On this build a tool
// that Linux lacks at that path resolves to our stand-in in the tools directory; every other
// path resolves to itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace os {

// Where `macos_path` is to be run from on this machine.
std::string tool_path(std::string_view macos_path);

// The directory that holds the stand-ins (also put first on the update script's PATH).
std::string tools_dir();

// Replaces the stand-in directory (tests). Empty restores the built-in one.
void set_tools_dir(std::string dir);

// Registers `macos_path` as a tool this build replaces with a stand-in named after its last
// path component. The stand-ins register themselves in tools.cpp's table; tests may add more.
void register_standin(std::string macos_path);

// The registered stand-ins' macOS paths.
std::vector<std::string> standins();

}  // namespace os
