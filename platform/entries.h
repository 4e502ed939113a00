// What the kernel lets this process do with an entry of a directory, asked
// before anything is changed, so that a refusal comes before any work.
#pragma once

#include <string>
#include <sys/stat.h>

namespace plat {

// Whether this process may remove or replace the entry `path`, the file
// described by `entry`, as the kernel decides: the directory that holds it
// must be writable and searchable for the effective user, and in a sticky
// directory (as /run/lock and /tmp are) only the entry's owner, the
// directory's owner and root (CAP_FOWNER) may remove or replace an entry.
bool MayReplaceEntry(const std::string& path, const struct stat& entry);
// The same for an entry of the directory that the descriptor `directory`
// holds (O_PATH will do), whatever has become of that directory's names.
bool MayReplaceEntry(int directory, const struct stat& entry);

}  // namespace plat
