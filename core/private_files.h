#pragma once

#include <QIODevice>
#include <QString>

#include <functional>

#include <sys/types.h>

// Folders and files that the program creates in the user's data folder. Under sudo that folder
// lies in the calling user's home, which the user (and any program of theirs) can change while
// we run as root: so no link in it is ever followed, new files never reuse a planted name,
// everything is private to its owner (folders 0700, files 0600), and what root creates there is
// given to the calling user.

// Whose the created folders and files become. give_away is set only when running as root on
// behalf of a sudo user.
struct DataOwner
{
    bool give_away = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The owner for a process with effective id euid started by sudo_user (empty when not started
// through sudo). sudo's own SUDO_UID/SUDO_GID are used when the user is not in the password
// database.
DataOwner data_owner_for(uid_t euid, const QString &sudo_user, const QString &sudo_uid,
                         const QString &sudo_gid);

// Process-wide: the owner and the folder below which every folder is checked for links (the
// top of the data folders). Set once at start.
void set_data_owner(const DataOwner &owner);
DataOwner data_owner();
void set_data_top(const QString &folder);
QString data_top();

// How ownership is given away (lchown). Tests that do not run as root replace it to see what
// would be given to whom.
using ChownFunction = std::function<int(const QString &path, uid_t uid, gid_t gid)>;
void set_chown_function(const ChownFunction &chown);

// The first folder from the data top (or, for a path outside it, from path itself) down to
// path that is a link; empty when there is none.
QString link_in_path(const QString &path);

// Creates path and its missing parents as private folders given to the data owner; a folder
// that exists keeps its mode, owner and group. Fails, creating nothing more, when path or a
// folder above it (below the top) is a link; then *link names it. Otherwise errno tells why it
// failed.
bool make_private_folder(const QString &path, QString *link = nullptr);

// Opens path for writing without following a link in its last component: a new file 0600,
// created exclusively and given to the data owner; with `append`, an existing regular file with
// a single name is opened for appending instead. Returns the descriptor, or -1.
int open_private_file(const QString &path, bool append);

// Gives path (not followed) and, for a folder, everything below it to the data owner.
void give_to_data_owner(const QString &path, bool recursive = false);

// The red line for a refused folder.
QString link_refused_message(const QString &link);

// Why writing into folder failed with errno `error`, in Russian: no space left, no permission
// (the folder, or the nearest one above it that exists, owned by another user), a read-only
// file system, ... Without a known error the folder itself is looked at; empty when nothing
// explains it.
QString write_failure_cause(const QString &folder, int error = 0);

// A random-access device on a descriptor that open_private_file gave (QFile on a descriptor
// does not seek back, which the zip writer needs). Small writes are gathered (the zip writer
// writes its headers field by field). Owns and closes the descriptor.
class DescriptorDevice : public QIODevice
{
public:
    explicit DescriptorDevice(int descriptor) : fd(descriptor) {}
    ~DescriptorDevice() override { close(); }

    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;
    // Makes what was written durable.
    bool sync();
    // errno of the first write or sync that failed; 0 while none has.
    int systemError() const { return system_error; }

protected:
    qint64 readData(char *data, qint64 max) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    bool flush_pending();

    int fd;
    QByteArray pending;
    bool failed = false;
    int system_error = 0;
};
