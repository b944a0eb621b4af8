/*
 * Holds one directory entry as plain values: a setter stores its argument in one field and the
 * matching getter hands it back. Nothing is derived or checked between fields, so whoever fills an
 * entry must keep the mode bits, the dir/file/link flags and the access flags in agreement. A new
 * entry starts invalid, with size 0 and the flags off, and stays invalid until setValid(true).
 */
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

// One entry of a directory listing, as the server described it.
class FtpUrlInfo
{
public:
    // Octal Unix mode bits, one per value, so they combine with | and are tested with &: 0644 is
    // ReadOwner | WriteOwner | ReadGroup | ReadOther.
    enum PermissionSpec
    {
        ReadOwner = 00400,
        WriteOwner = 00200,
        ExeOwner = 00100,
        ReadGroup = 00040,
        WriteGroup = 00020,
        ExeGroup = 00010,
        ReadOther = 00004,
        WriteOther = 00002,
        ExeOther = 00001
    };

    bool isValid() const { return m_valid; }
    QString name() const { return m_name; }
    int permissions() const { return m_permissions; }
    QString owner() const { return m_owner; }
    QString group() const { return m_group; }
    qint64 size() const { return m_size; }
    QDateTime lastModified() const { return m_lastModified; }
    bool isDir() const { return m_dir; }
    bool isFile() const { return m_file; }
    bool isSymLink() const { return m_symLink; }
    // What a symbolic link points to, as listed after " -> " (empty when not shown).
    QString symLinkTarget() const { return m_symLinkTarget; }
    bool isReadable() const { return m_readable; }
    bool isWritable() const { return m_writable; }
    bool isExecutable() const { return m_executable; }

    void setValid(bool v) { m_valid = v; }
    void setName(const QString &n) { m_name = n; }
    void setPermissions(int p) { m_permissions = p; }
    void setOwner(const QString &o) { m_owner = o; }
    void setGroup(const QString &g) { m_group = g; }
    void setSize(qint64 s) { m_size = s; }
    void setLastModified(const QDateTime &t) { m_lastModified = t; }
    void setDir(bool b) { m_dir = b; }
    void setFile(bool b) { m_file = b; }
    void setSymLink(bool b) { m_symLink = b; }
    void setSymLinkTarget(const QString &t) { m_symLinkTarget = t; }
    void setReadable(bool b) { m_readable = b; }
    void setWritable(bool b) { m_writable = b; }
    void setExecutable(bool b) { m_executable = b; }

private:
    QString m_name;
    QString m_owner;
    QString m_group;
    QString m_symLinkTarget;
    QDateTime m_lastModified;
    // 64 bits, so that sizes of 2 GiB and more fit.
    qint64 m_size = 0;
    int m_permissions = 0;
    bool m_valid = false;
    bool m_dir = false;
    bool m_file = false;
    bool m_symLink = false;
    bool m_readable = false;
    bool m_writable = false;
    bool m_executable = false;
};

// Lets an entry travel in a QVariant; the macro needs the complete type, hence its place after the
// class.
Q_DECLARE_METATYPE(FtpUrlInfo)
