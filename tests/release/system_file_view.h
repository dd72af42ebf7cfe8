#pragma once
// A system file shown otherwise in this process's mount namespace only, whether or
// not the machine has it (a minimal root has no /etc/hosts, a container may lack the
// certificate bundle): a bind mount needs a file to mount onto, and making one in the
// real folder would change the machine. So the file's folder is covered by a tmpfs in
// which every other entry of the folder is bound back in place, with what is mounted
// below it, and the file's own entry is the one shown or none. The folder itself is
// never written to.
//
// Views stack: take them away in the reverse order of their making.

#include <filesystem>
#include <string>

namespace qm::test {

// Shows the file `shown` at `path`; "" or why not (nothing is left mounted then).
std::string show_file(const std::filesystem::path& path, const std::filesystem::path& shown);

// Shows `path`'s folder without `path`; "" or why not.
std::string hide_file(const std::filesystem::path& path);

// Takes away the latest view made over `path`'s folder.
void take_view_away(const std::filesystem::path& path);

} // namespace qm::test
