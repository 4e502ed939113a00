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

// A descriptor of the file at `path` for appending, made when missing (with
// the permissions that the stream would give it), never through a symbolic
// link at the path's last step: one that took the name after the path was
// checked is refused (-1), and nothing is made. A regular file is opened for
// reading too where this process may, as cutting it needs: `cuttable` tells.
// A pipe or a device is opened for writing alone, and waits as appending to
// it did (a pipe, for its reader; the read-write open would be a reader of
// its own). The first open does not wait and takes no terminal. -1 when the
// path cannot be opened so.
int OpenDescriptor(const std::string& path, bool& cuttable)
{
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    cuttable = false;
    int descriptor = ::open(path.c_str(), O_RDWR | O_NONBLOCK | flags, 0666);
    const bool readable = descriptor >= 0;
    if (descriptor < 0 && errno == EACCES)
        descriptor = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | flags, 0666);
    if (descriptor < 0 && errno != ENXIO)  // ENXIO: a pipe without a reader
        return -1;
    struct stat status {};
    if (descriptor >= 0 && ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        cuttable = readable;
        return descriptor;
    }
    if (descriptor >= 0)
        ::close(descriptor);
    return ::open(path.c_str(), O_WRONLY | flags, 0666);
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
    // Through a link only where it may be followed, as for a download.
    std::string path;
    if (!FileReached(link_or_path, path))
        return false;
    bool cuttable = false;
    descriptor = OpenDescriptor(path, cuttable);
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
