// The access ACL of a file (its POSIX access control list), kept as the file
// system keeps it, so that a file that replaces another can be given the
// very list of the earlier one.
#pragma once

#include <string>

// Reads the access ACL of the file that `descriptor` holds (O_PATH will do),
// through that descriptor, never by a name: `list` gets it as the file
// system keeps it, or nothing where the file has none or its file system
// keeps none. False where it cannot be read.
bool ReadAccessList(int descriptor, std::string& list);

// Gives the file that `descriptor` holds (not O_PATH) the access ACL `list`,
// which also sets its permission bits; an empty `list` removes the file's
// ACL, so that its permission bits alone apply. True also where an empty
// list meets a file system that keeps no ACLs.
bool GiveAccessList(int descriptor, const std::string& list);

// `list` with nothing left for the file's own group (its group entry cleared),
// for a file that could not be given the group that the list was meant for;
// the entries that name users and groups stay.
std::string WithoutOwningGroup(const std::string& list);
