// Whether another process holds a serial device, looked at before the device
// is opened (on Linux an open alone raises DTR on a real port):
//  - a descriptor of the device: the device nodes behind the /proc/[pid]/fd
//    links of the processes this user may look into (all of them for root),
//    nodes under /dev only;
//  - the device as a controlling terminal: tty_nr of /proc/[pid]/stat, which
//    every user can read (a getty, a login shell on a serial console).
// This process's own descriptors are no hold. Also here: whether a process
// lives, which is what a lock file's process id is judged by. The lock files by which serial
// tools tell each other that they hold a port are in lock_files.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace plat {

// A device as the look at other holders compares it. A device number alone
// names one device, wherever its node lives (a container's /dev may have
// nodes of its own for the host's serial ports). Pseudo-terminals are the
// exception: every devpts instance (a container's /dev/pts for one) numbers
// its terminals from 0, so for them the file system of the node counts too.
struct DeviceId {
    dev_t file_system;  // 0 for every device but a pseudo-terminal
    dev_t device;
};
bool operator==(const DeviceId& a, const DeviceId& b);
bool operator<(const DeviceId& a, const DeviceId& b);

// The id of the device whose node `node` describes (stat of the node).
DeviceId DeviceIdOf(const struct stat& node);

// For a run of opens such as the start-up probe: while an object of this
// class lives, OpenSerialDevice on the same thread looks once (at its first
// need) at which devices other processes hold, instead of at every call.
// Outside such a scope every OpenSerialDevice looks afresh. Lock files are
// read at each call either way. Scopes nest; each belongs to its thread.
class SerialProbeScope {
public:
    SerialProbeScope();
    ~SerialProbeScope();
    SerialProbeScope(const SerialProbeScope&) = delete;
    SerialProbeScope& operator=(const SerialProbeScope&) = delete;

    // Whether another process has the device of `node` (stat of its node)
    // open or as its controlling terminal, as seen at this scope's first call.
    bool HeldElsewhere(const struct stat& node);

private:
    SerialProbeScope* outer_;
    bool looked_ = false;
    std::vector<DeviceId> open_;     // sorted
    std::vector<dev_t> terminals_;   // controlling terminals, sorted
};

// Whether another process holds the device of `node`: through the innermost
// SerialProbeScope of this thread, or by a fresh look when there is none.
bool HeldByAnotherProcess(const struct stat& node);

// Whether `pid` names a process that lives, and so may hold what it locked:
// one that exists (another user's included), has not ended (a zombie, which
// waits only for its parent to reap it, has closed all its descriptors) and
// is a process rather than a thread of one (a thread's id is no process id).
// A process whose first thread has ended while others run shows as a zombie,
// but lives. What /proc does not tell (a process hidden from this user) does
// not count against the process.
bool ProcessLives(pid_t pid);

}  // namespace plat
