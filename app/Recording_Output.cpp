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

// A descriptor of the regular file at `path`, made when missing (with the
// permissions that the stream would give it), opened for appending and,
// where this process may, for reading too: `readable` tells. -1 when the path
// cannot be opened so or is no regular file. The open does not wait and
// takes no terminal, so that a pipe or a device there is then opened by its
// name as before.
int OpenDescriptor(const std::string& path, bool& readable)
{
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int descriptor = ::open(path.c_str(), O_RDWR | flags, 0666);
    readable = descriptor >= 0;
    if (descriptor < 0 && errno == EACCES)
        descriptor = ::open(path.c_str(), O_WRONLY | flags, 0666);
    if (descriptor < 0)
        return -1;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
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
    bool readable = false;
    descriptor = OpenDescriptor(path, readable);
    if (descriptor >= 0) {
        // Through /proc the stream opens the very file that the descriptor
        // holds, also once another file has taken its name.
        stream.open("/proc/self/fd/" + std::to_string(descriptor), AppendMode);
        if (!stream.is_open())
            Release();
    }
    may_cut = stream.is_open() && readable;
    if (!stream.is_open())
        stream.open(path, AppendMode);
    if (!stream.is_open()) {
        Release();
        return false;
    }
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
