// The file that a path leads to, its symbolic links followed only where the
// kernel's rule for links in shared directories lets this user follow them,
// handed on as the directory that holds it, through a descriptor, and its
// name there; and the path that leads to the file a descriptor holds.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The file that writing to `path` would reach: every symbolic link on the
// way followed (a link to a link included), so that a link at the final name
// stays and the file that it leads to, or the one that a dangling link names,
// is the one written, as writing through the link did. The path is walked
// one part at a time through descriptors, so the directories that were
// checked are the very ones handed on: `directory` gets a descriptor
// (O_PATH, which the caller closes) of the directory that holds the file,
// and `name` the file's name there, which need not exist yet. Every later
// step works relative to that descriptor and never looks the path up again,
// so a directory on the way that is moved or replaced by a link afterwards
// leads nothing elsewhere. Each directory on the way is looked up as opening
// the path would look it up, so an automount point there is mounted and
// entered.
//
// False, with no descriptor, when a link on the way may not be followed, or
// there are too many (40); when a link lies on a file system mounted
// "nosymfollow", where the kernel follows none; when a directory on the way
// is missing or cannot be looked at; or when the path names no file in a
// directory (it is empty, or ends in ".."). A link in a directory that is
// both sticky and writable by everybody (like /tmp) is followed only when it
// belongs to this user or to the directory's owner, whatever this machine's
// setting of that rule is: another user could otherwise plant a link there
// that leads a download into a file of this user's.
bool FileReached(const std::string& path, int& directory, std::string& name);

// Whether an entry of the directory `holder` that belongs to `owner` may be
// trusted under the kernel's rules for shared directories (for links, and
// for existing files opened to be written): in a directory that is both
// sticky and writable by everybody, only when it belongs to this user or to
// the directory's owner. The rule holds for root as well.
bool TrustedInSharedDirectory(const struct stat& holder, uid_t owner);

// A path that leads to the very file that `descriptor` holds, whatever has
// become of that file's names ("/proc/self/fd/N"): opening it opens that file
// anew, so that no name that another user could change is ever opened again.
// Opening it fails where /proc is not mounted.
std::string PathThroughDescriptor(int descriptor);

// Whether PathThroughDescriptor(descriptor) leads to the file that
// `descriptor` holds: false where /proc is not mounted.
bool ReachableThroughDescriptor(int descriptor);
