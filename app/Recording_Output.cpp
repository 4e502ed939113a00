#include "Recording_Output.h"
#include "Followed_Path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

const std::ios::openmode AppendMode = std::ios::out | std::ios::binary | std::ios::app;

// The flags of every open of the streaming file: appending, and taking no
// terminal.
constexpr int AppendFlags = O_APPEND | O_CLOEXEC | O_NOCTTY;

// Whether this machine's kernel, set to refuse another user's file or pipe
// in a sticky directory that its group may write too (level 2 of
// fs.protected_regular or fs.protected_fifos), refuses `status` in the
// directory `holder`, as it did when the file was opened by its name with
// O_CREAT; opened through its descriptor, the kernel no longer asks. In a
// directory that everybody may write, TrustedInSharedDirectory refuses it
// whatever the setting.
bool RefusedInGroupSharedDirectory(const struct stat& holder, const struct stat& status)
{
    const mode_t shared = S_ISVTX | S_IWGRP;
    if ((holder.st_mode & shared) != shared || status.st_uid == ::geteuid()
        || status.st_uid == holder.st_uid)
        return false;
    std::ifstream setting(S_ISFIFO(status.st_mode) ? "/proc/sys/fs/protected_fifos"
                                                   : "/proc/sys/fs/protected_regular");
    int level = 0;
    return setting >> level && level >= 2;
}

// Whether the entry `status` that holds the streaming file's name in the
// directory `holder` may be opened: no link (one that took the name after
// the path was checked), and no regular file or pipe that the kernel's rules
// for shared directories keep this process out of.
bool MayOpenAtTheName(const struct stat& holder, const struct stat& status)
{
    if (S_ISLNK(status.st_mode))
        return false;
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode))
        return true;
    return TrustedInSharedDirectory(holder, status.st_uid)
           && !RefusedInGroupSharedDirectory(holder, status);
}

// Opens the file that `existing` holds (O_PATH), which is at the name, for
// appending, through that descriptor: for reading too where this process
// may (`readable` tells), without waiting where it can. A pipe without a
// reader that this process may not read is then opened to wait for one.
int OpenExisting(int existing, bool& readable)
{
    const std::string path = PathThroughDescriptor(existing);
    int opened = ::open(path.c_str(), O_RDWR | O_NONBLOCK | AppendFlags);
    readable = opened >= 0;
    if (opened < 0 && errno == EACCES)
        opened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | AppendFlags);
    if (opened < 0 && errno == ENXIO)
        opened = ::open(path.c_str(), O_WRONLY | AppendFlags);
    return opened;
}

// A descriptor of the file `name` of `directory` for appending, made when
// missing (with the permissions that the stream would give it, and O_EXCL,
// so that nothing that takes the name meanwhile is opened instead), never
// through a symbolic link at that name: one that took the name after the
// path was checked is refused (-1), and nothing is made. What holds the name
// is looked at through a descriptor of its own before any open that can
// wait, and only that very file is opened afterwards: a regular file or a
// pipe of another user's in a directory that is sticky and writable by
// everybody (unless it is the directory owner's) is refused at once, as the
// kernel's rule for such directories does where it is on, for that user
// could read what is recorded (and a pipe without a reader would hold the
// window for ever). A regular file is opened for reading too where this
// process may, as cutting it needs: `cuttable` tells. A pipe or a device is
// written through a descriptor of its own, for writing alone, and waits as
// appending to it did (a pipe of this user's, for its reader). -1 when the
// file cannot be opened so.
int OpenDescriptor(int directory, const std::string& name, bool& cuttable)
{
    cuttable = false;
    const int existing = ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (existing < 0) {
        if (errno != ENOENT)
            return -1;
        const int made = ::openat(directory, name.c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | AppendFlags, 0666);
        cuttable = made >= 0;
        return made;
    }
    struct stat status {};
    struct stat holder {};
    bool readable = false;
    const bool may_open = ::fstat(existing, &status) == 0 && ::fstat(directory, &holder) == 0
                          && MayOpenAtTheName(holder, status);
    const int probe = may_open ? OpenExisting(existing, readable) : -1;
    ::close(existing);
    if (probe < 0)
        return -1;
    if (S_ISREG(status.st_mode)) {
        cuttable = readable;
        return probe;
    }
    // The descriptor for writing is opened while the probe still holds the
    // file: a pipe's reader, which the probe's close would otherwise leave
    // without any writer, never sees an end of the file. Where the pipe has
    // no reader but the probe, a second open then waits for one, as
    // appending to the pipe by its name did.
    const int writer = ::open(PathThroughDescriptor(probe).c_str(), O_WRONLY | AppendFlags);
    ::close(probe);
    if (writer >= 0 && S_ISFIFO(status.st_mode)) {
        const int waited = ::open(PathThroughDescriptor(writer).c_str(), O_WRONLY | O_CLOEXEC);
        if (waited >= 0)
            ::close(waited);
    }
    return writer;
}

// Reads `bytes.size()` bytes at `offset` into `bytes`; false when the file
// gives fewer.
bool ReadAt(int descriptor, off_t offset, std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::pread(descriptor, &bytes[done], bytes.size() - done,
                                      offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

bool RecordingOutput::Open(const std::string& link_or_path)
{
    // Opening a stream that is open fails and leaves it failed, which would
    // stop a running recording from writing its later lines.
    if (stream.is_open())
        return false;
    Release();
    // Through a link only where it may be followed, as for a download; the
    // file is opened in the very directory that was checked. Where the stream
    // could not reach the file through its descriptor (no /proc), nothing is
    // made.
    int directory = -1;
    std::string name;
    if (!FileReached(link_or_path, directory, name))
        return false;
    bool cuttable = false;
    if (ReachableThroughDescriptor(directory))
        descriptor = OpenDescriptor(directory, name, cuttable);
    ::close(directory);
    if (descriptor < 0)
        return false;
    // The stream opens the very file that the descriptor holds, also once
    // another file has taken its name, and never a link put there meanwhile.
    stream.open(PathThroughDescriptor(descriptor), AppendMode);
    if (!stream.is_open()) {
        Release();
        return false;
    }
    may_cut = cuttable;
    // The size of the very file that the stream appends to. A seek that
    // fails leaves the stream failed; appending does not need the position,
    // so the stream is made good again and nothing will be cut.
    stream.seekp(0, std::ios::end);
    end = stream.tellp();
    if (stream.fail() || end < 0)
        may_cut = false;
    stream.clear();
    return true;
}

void RecordingOutput::LineWritten()
{
    // Each write of an appending stream lands at the file's end, and leaves
    // the stream's position where it ended: after lines that other writers
    // appended before it, never after ones appended later.
    if (!may_cut)
        return;
    end = stream.tellp();
    if (end < 0)
        may_cut = false;
}

void RecordingOutput::LineFailed(const std::string& line)
{
    failed = line + "\r\n";
}

void RecordingOutput::Close()
{
    if (!failed.empty() && !stream.is_open())
        CutFailedLine();
    Release();
}

void RecordingOutput::CutFailedLine()
{
    if (!may_cut || descriptor < 0)
        return;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return;
    // What follows the last whole line must be shorter than the failed line
    // and its very beginning: anything else there (another writer's line, a
    // line written again) stays, and so does all before it.
    const off_t whole = static_cast<off_t>(end);
    if (status.st_size <= whole || status.st_size - whole >= static_cast<off_t>(failed.size()))
        return;
    std::string tail(static_cast<size_t>(status.st_size - whole), '\0');
    if (!ReadAt(descriptor, whole, tail) || failed.compare(0, tail.size(), tail) != 0)
        return;
    // A file that cannot be cut keeps that part of a line at its end.
    (void)::ftruncate(descriptor, whole);
}

void RecordingOutput::Release()
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    may_cut = false;
    end = 0;
    failed.clear();
}
