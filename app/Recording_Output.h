// The streaming file of a recording: appended to through the window's output
// stream, and, after a line that could not be written, cut back through a
// descriptor of its own, so that only the part of that line which this
// recording left at the end of the very file it writes goes. Earlier
// recordings, lines that other writers appended, and a file that took the
// streaming file's name meanwhile are never cut.
#pragma once

#include <fstream>
#include <ios>
#include <string>

class RecordingOutput {
public:
    // `stream` is the window's output stream, which Open opens; the window
    // writes the lines and closes it.
    explicit RecordingOutput(std::ofstream& stream) : stream(stream) {}
    // Lets go of the file, cutting nothing.
    ~RecordingOutput() { Release(); }
    RecordingOutput(const RecordingOutput&) = delete;
    RecordingOutput& operator=(const RecordingOutput&) = delete;

    // Opens `stream` on the streaming file `path` (made when missing) for
    // appending in binary mode, through a descriptor of this object's own
    // that holds the file whatever later happens to its name, and takes the
    // file's size from the open stream. The file can be cut later only when
    // it is a regular file that this descriptor could read and the size was
    // known. A link on the way is followed only where a download would
    // follow it (see Followed_Path.h), and a link that takes the name after
    // that check is never followed; the file is opened in the very directory
    // that was checked. Refused while `stream` is open, leaving it untouched;
    // where a link may not be followed or a directory on the way is missing;
    // where another user's file or pipe is at the name in a directory that
    // is sticky and writable by everybody (unless it is the directory
    // owner's), also for root, at once, before any open that could wait for
    // a pipe's reader; and where the stream cannot be opened through
    // the descriptor (no /proc), before anything is made.
    bool Open(const std::string& path);
    // After a line went whole to the file and was flushed: its end is the end
    // of the recording's last whole line.
    void LineWritten();
    // After `line` (with its CR LF) could not be written: the bytes whose
    // beginning may have reached the file.
    void LineFailed(const std::string& line);
    // After `stream` has been closed (so that its buffer writes nothing more):
    // when a line failed, cuts the file back to the end of the recording's
    // last whole line, but only where the bytes after it are a beginning of
    // the failed line and nothing else; then lets go of the file.
    void Close();

private:
    // Cuts the part of the failed line off the file's end where it is the
    // only thing that follows the recording's last whole line.
    void CutFailedLine();
    // Closes the descriptor and forgets the recording.
    void Release();

    std::ofstream& stream;
    // The file that the stream writes, held from Open until Close: -1 when
    // none is held.
    int descriptor = -1;
    // False where the file must not be cut: it is no regular file, the
    // descriptor cannot read it, or a size (at the start, or after a line)
    // could not be read.
    bool may_cut = false;
    // While the file may be cut: the end of the recording's last whole line,
    // at first the file's size at the start.
    std::streamoff end = 0;
    // The failed line with its CR LF; empty while none failed.
    std::string failed;
};
