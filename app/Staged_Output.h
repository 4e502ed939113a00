// A measure or log file, or the settings file, that is written under a hidden
// temporary name beside its final name and takes the final name only once it
// is whole: a download that fails in any way leaves a file of the final name
// as it was.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

class StagedOutput {
public:
    // `stream` is the window's output stream, which Open opens and Commit or
    // Discard closes.
    explicit StagedOutput(std::ofstream& stream) : stream(stream) {}
    // Discards a file that is neither committed nor discarded, also when an
    // exception leaves the download.
    ~StagedOutput() { Discard(); }
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    // Makes the new file ".<name>.XXXXXX" (six random letters or digits) beside
    // `final_path` (".../<name>"; where that is a symbolic link, beside the file
    // that it leads to, which is then the one replaced, or made when the link
    // dangles) and opens `stream` on it for writing in binary mode, through the
    // descriptor that made it, never by its name. The file gets the permissions
    // of a file that the download would have written under the final name: those
    // of a file of that name that it replaces, with its owner, group and ACL
    // (while it is written it is its owner's alone, its permissions 0600 and
    // any ACL that the directory's default gave it removed, so that nobody
    // whom the earlier file kept out can open it), else 0666 less the umask. The
    // directory that holds the final name is the one that the path led to when
    // it was checked: every later step reaches it through a descriptor. False,
    // with nothing made, while `stream` is open (a recording holds it); when a
    // link on the way may not be followed (another user's link in a directory
    // that is sticky and writable by everybody, unless it is the directory
    // owner's, and any link on a file system mounted "nosymfollow"); when a directory on the way is missing; when a file of the final
    // name is there that this process could not have written or may not replace
    // (no regular file, no write permission, or another user's file in a sticky
    // directory that is not this user's); or when the new file cannot be made or
    // opened (also where /proc is not mounted).
    bool Open(const std::string& final_path);
    // Closes `stream`; gives the whole file what a file that it replaces had
    // (see GiveEarlierGroupAndPermissions): its group, where this process may
    // give it, else no permission for its group; then its permissions, and
    // its ACL where it had one. Then syncs the file to the disk and renames it
    // to the final name in the directory where it was made, whatever has
    // become of that directory's names, replacing a file of that name in one
    // step (false where the temporary file is no longer there): it reaches
    // its name with that access. Only then does it get the earlier owner,
    // where this process may give it (root). False when `stream` has failed
    // or any step up to the rename fails: the temporary file is then removed,
    // and a file of the final name stays as it was.
    bool Commit();
    // Closes `stream`, unchecked, and removes the temporary file. Nothing
    // when no file is open.
    void Discard();

private:
    // Looks at a file of the final name `name` of `held` through a
    // descriptor of its own, and keeps what the new file must get of it in
    // `earlier`. True where no file has the name, or one that this process
    // could have written and may replace (see Open) and whose ACL could be
    // read.
    bool LookAtEarlier(int held, const std::string& name);
    // Gives the file, through its descriptor, what the file that it
    // replaces has but its owner, in this order: its group where it differs
    // from the file's own (in a directory that gives its group to new files,
    // it has that group), where this process may give it; then its
    // permissions, or its ACL, which sets them. Where the group could not be
    // given, the file's group gets no permission. True where the file's
    // owner is not the earlier file's, which is given once it has its name.
    bool GiveEarlierGroupAndPermissions() const;
    // Closes the descriptors of the file and of its directory.
    void Release();

    std::ofstream& stream;
    // The temporary file, held from its creation until Commit or Discard:
    // -1 when none is open.
    int descriptor = -1;
    // The directory that holds the temporary file and the final name, held
    // (O_PATH) while the temporary file is; and both names in it.
    int directory = -1;
    std::string temporary_name;
    std::string final_name;
    // The file of the final name that the new file replaces, as it was when
    // Open looked at it; not there while none is replaced.
    struct EarlierFile {
        bool there = false;
        uid_t owner = 0;
        gid_t group = 0;
        mode_t mode = 0;
        // Its access ACL, as the file system keeps it; empty where it has none.
        std::string access_list;
    };
    EarlierFile earlier;
};
