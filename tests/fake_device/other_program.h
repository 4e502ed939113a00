// Other holders of a serial port, for tests: another program, a child process
// that holds the port the way a terminal program, a getty or a board
// programmer does, with no lock of any kind and line settings of its own
// (being another process is the point: the tool ignores its own process's
// descriptors); and another instance of the tool, which holds its lock.
#pragma once

#include <string>
#include <sys/types.h>
#include <termios.h>

namespace fake {

class OtherProgram {
public:
    enum class Hold {
        // Opens the port with a plain open(), keeps the descriptor and sets
        // its own line settings: canonical mode, echo, 115200 baud.
        Descriptor,
        // Starts a session of its own and makes the port its controlling
        // terminal (same settings), then closes its descriptor: the session
        // alone holds the port, as a getty's or a login shell's does.
        ControllingTerminal,
        // Holds nothing; it only lives (a lock file may name it).
        Nothing,
        // Holds nothing, and its first thread has ended while a second one
        // runs on: /proc shows the process as a zombie, yet it lives.
        NothingFirstThreadEnded,
    };

    // Starts the child and waits until it holds the port (`path` is used for
    // Descriptor and ControllingTerminal only), or until its first thread
    // shows as a zombie.
    OtherProgram(const std::string& path, Hold hold);
    // Ends the child and waits for it.
    ~OtherProgram();
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    pid_t Pid() const { return pid_; }
    // The child holds the port as asked (false when its open or its settings
    // failed).
    bool Holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;  // closed to end the child
    bool holding_ = false;
};

// A port taken in this process the way another instance of the tool takes
// it: opened, with the advisory lock (flock) that every instance holds. This
// process's descriptors are no hold by themselves, so only the lock refuses
// the port to the tool. Held() tells whether it got the port, which also
// tells whether anybody else holds it.
class OtherInstance {
public:
    explicit OtherInstance(const std::string& path);
    ~OtherInstance();
    OtherInstance(const OtherInstance&) = delete;
    OtherInstance& operator=(const OtherInstance&) = delete;

    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The UUCP lock file that serial tools look for, for a pseudo-terminal's
// slave path "/dev/pts/N": "/run/lock/LCK..pts_N".
std::string LockFilePath(const std::string& pty_path);

// The id of a process that has ended (a child started and waited for here).
pid_t EndedProcessId();

// A child process that has ended but is not reaped while the object lives: a
// zombie. Reaped at the end of the scope.
class ZombieProcess {
public:
    ZombieProcess();
    ~ZombieProcess();
    ZombieProcess(const ZombieProcess&) = delete;
    ZombieProcess& operator=(const ZombieProcess&) = delete;

    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The terminal settings of the device at `path`, read through a descriptor
// of this process's own; throws when they cannot be read.
termios TerminalSettings(const std::string& path);
// The settings as a text that compares and prints well in a test: the four
// flag words, the control characters and both speeds.
std::string Describe(const termios& settings);

}  // namespace fake
