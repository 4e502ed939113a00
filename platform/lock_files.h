// The UUCP lock files by which serial tools tell each other that they hold a
// port: "LCK.." + the lock name, in /run/lock or /var/lock. The lock name is
// the device that the port's path resolves to (symbolic links followed, so a
// MIRQ5_COM_DIR entry counts as its device), as its path below /dev with every
// "/" replaced by "_": /dev/ttyS0 -> LCK..ttyS0, /dev/pts/7 -> LCK..pts_7; a
// device outside /dev by its file name alone. The file names a process as text
// (the first decimal number, after optional blanks, with anything after it on
// the line: "      4242 termtool alice\n", "4242\n") or, in an older form, as
// the 4 bytes of a binary number. What a lock file found there means:
//  - held, the port is refused and the file left alone: it names a live
//    process; or it cannot be read, is no regular file (a symbolic link, a
//    directory), names no process (0, or a number no process id reaches), or
//    is empty and young (another tool caught between creating the file and
//    writing into it); or it would be stale, but this user may not remove it
//    (another user's file in a sticky directory such as /run/lock, or a lock
//    directory that this user cannot write), as the kernel decides;
//  - stale, it is replaced: it names a process that has ended (a zombie
//    included) or a thread, or this process while it is not the file that
//    this process made (planted by somebody else); or it has been empty for a
//    while, or is dated that far ahead (the leftover of a crash).
// A stale lock file is only ever removed while it is still the very file that
// was judged stale and, read once more after it was moved out of the way, is
// stale still; this process's own lock file only while it is still the file
// it wrote and names this process. A lock file that stands at the name and
// cannot be replaced after all (the exchange of names refused) holds the
// port. A file that was moved out of the way and has to get its name back
// does, even where the names cannot be exchanged again: a plain rename puts
// it back; failing that, this process's file at least leaves the name. The
// port is refused then.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace plat {

// The lock file name ("LCK..<lock name>") of the device at `path`; empty when
// the path does not resolve.
std::string LockFileName(const std::string& path);

// The process that a lock file's content names (the text or the binary form);
// 0 when it names none.
pid_t LockFileProcess(const std::string& content);

// A file that this process keeps open, so that the file stays the one it
// was: while a descriptor of a file is open, its inode number cannot pass to
// a new file, so whether a name still leads to this very file can be told
// (after a name has been removed, a file made next often gets the same inode
// number). Movable; closed with the object.
class PinnedFile {
public:
    PinnedFile() = default;
    // Takes over the descriptor `fd` (-1 for none).
    explicit PinnedFile(int fd);
    ~PinnedFile();
    PinnedFile(PinnedFile&& other) noexcept;
    PinnedFile& operator=(PinnedFile&& other) noexcept;
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;

    // Whether the name `path` itself (not what a symbolic link there points
    // to) leads to this file; false when none is held.
    bool IsAt(const std::string& path) const;
    // Whether `file` (a stat) describes this file; false when none is held.
    bool Is(const struct stat& file) const;
    int Descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

enum class LockFileState {
    None,   // there is no lock file
    Own,    // the file that this process made, naming this process
    Held,   // another process holds the port, or it may, or this user may not
            // replace the file: leave it alone
    Stale,  // nobody holds the port by it: it may be replaced
};

struct LockFileLook {
    LockFileState state = LockFileState::None;
    PinnedFile file;  // the regular file that was read, if one was
};

// What the lock file at `path` says; `ours` is the lock file that this
// process made, if any (only that file can be Own). A file that would be
// stale but that this user may not remove from its directory is Held.
// Nothing but a regular file is opened.
LockFileLook LookAtLockFile(const std::string& path, const PinnedFile* ours = nullptr);

// Whether a lock file `lock_name` in one of the lock directories is held.
bool LockFileHeldElsewhere(const std::string& lock_name);

// Puts the lock file `ours` (already written, under a temporary name in the
// same directory) in the place of the stale lock file at `path`, which
// LookAtLockFile judged to be the file `stale`, in one step (the two names
// are exchanged). Nothing but that file is removed, and only when it is
// still stale, read afresh once it is out of the way: a file that has taken
// the name meanwhile, or the stale file written into meanwhile, gets the
// name back at once, by a second exchange; where that is refused, by a plain
// rename that drops `ours` from the name, or, failing that too, `ours` at
// least leaves the name (the other file then stays under the temporary
// name). 0 when `path` leads to `ours` now and the stale file is gone (so is
// the temporary name); EAGAIN when the name led to another file than
// `stale`, or to none, and that file has its name back (look again); EBUSY
// when `stale` holds the port now, or when a file could not get its name
// back by an exchange; another errno value when the stale file cannot be
// replaced (EPERM for another user's file in a sticky directory, EINVAL where
// the file system cannot exchange names), nothing changed.
int ReplaceStaleLockFile(const std::string& ours, const std::string& path, const PinnedFile& stale);

// For tests: PortLock::Take calls `hook` with the lock file's path between
// the look that judged a lock file stale and its replacement, the moment at
// which another tool may still write into it. An empty function for none.
void SetBeforeStaleLockFileExchange(std::function<void(const std::string& path)> hook);

// The UUCP lock file of a port that this process holds. Removing it (at
// destruction, or Remove) deletes the file only while it is still the file
// that Take made and names this process. Movable; a moved-from lock holds
// none.
class PortLock {
public:
    PortLock() = default;
    ~PortLock() { Remove(); }
    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&& other) noexcept;
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Makes the lock file `lock_name` naming this process, in the first lock
    // directory where one can be made (written under a temporary name, then
    // put in place), replacing a stale one. 0 when it holds the lock file
    // now, or holds none because no lock file could be made anywhere (no lock
    // directory is writable); EBUSY when the lock file is held, or is a stale
    // one that cannot be replaced (another user's in a sticky directory, or
    // the exchange of names refused). The temporary name is removed only
    // while it leads to this process's file.
    int Take(const std::string& lock_name);
    void Remove() noexcept;

private:
    std::string path_;  // empty when none is held
    PinnedFile file_;
};

}  // namespace plat
