// The file that a path leads to, its symbolic links followed only where the
// kernel's rule for links in shared directories lets this user follow them;
// and the path that leads to the file a descriptor holds.
#pragma once

#include <string>

// The file that writing to `path` would reach: every symbolic link on the
// way followed (a link to a link included), so that a link at the final name
// stays and the file that it leads to, or the one that a dangling link names,
// is the one written, as writing through the link did. False when a link on
// the way may not be followed, or there are too many (40). A link in a
// directory that is both sticky and writable by everybody (like /tmp) is
// followed only when it belongs to this user or to the directory's owner,
// whatever this machine's setting of that rule is: another user could
// otherwise plant a link there that leads a download into a file of this
// user's. A part of
// the path that is missing or cannot be looked at ends the walk: the rest is
// taken as it stands, and making the file there fails as it would have.
bool FileReached(const std::string& path, std::string& reached);

// A path that leads to the very file that `descriptor` holds, whatever has
// become of that file's names ("/proc/self/fd/N"): opening it opens that file
// anew, so that no name that another user could change is ever opened again.
// Opening it fails where /proc is not mounted.
std::string PathThroughDescriptor(int descriptor);
