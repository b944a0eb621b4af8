#pragma once

#include <QByteArray>
#include <QString>

// Files that outside input names (a password file, params.json, the settings file) read so
// that nothing can hold the program: only a regular file is opened (a pipe would wait for a
// writer for ever, a device may never end), without blocking, and no more than a bound.

enum class InputFileProblem
{
    None,
    Missing,
    NoAccess,
    Folder,
    NotRegular, // a pipe, a device or a socket
    TooLarge,
    Unreadable,
};

struct InputFile
{
    InputFileProblem problem = InputFileProblem::None;
    int error = 0; // errno of a failed open or read
    QByteArray bytes;
    // The permission bits and the owner of the file read (the one opened, a link's target).
    unsigned mode = 0;
    unsigned owner = 0;

    bool ok() const { return problem == InputFileProblem::None; }
};

// The whole of path when it is a regular file of at most max_size bytes.
InputFile read_input_file(const QString &path, qint64 max_size);

// What is wrong with the file, in Russian ("файл не найден", "это папка", ...); empty when
// nothing is.
QString input_file_problem_text(const InputFile &file, qint64 max_size);

// Text as a person writes it: valid UTF-8 without control characters other than tab and line
// ends.
bool is_plain_text(const QByteArray &bytes);
