#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class JobRunQuestions;
class UploadQueue;

// The outputs of the merge code: the diagnostic log, the operation log (text, success) and a
// plain message box. The main window passes testLog, toLog and showMessageBox.
struct MergeOutput
{
    std::function<void(const QString &)> test_log;
    std::function<void(const QString &, bool)> log;
    std::function<void(const QString &)> message_box;
};

// Below the program's temp folder (final '/'): where the device's copies of the configuration
// files are fetched to, and where the merge writes its result.
inline QString merge_device_folder(const QString &temp_path) { return temp_path + "device/"; }
inline QString merge_output_folder(const QString &temp_path) { return temp_path + "output/"; }

// Line-by-line text comparison of a package's and a device's copy of a configuration file;
// line ends do not count, a file that has ended yields empty lines. A missing or unreadable
// file is never equal.
bool config_files_equal(const QString &archive_full_name, const QString &device_full_name,
                        const MergeOutput &out);

// What the user reads before choosing between two differing copies: the first lines in which
// they differ (at most `shown`), each with its number and both texts, marked which is the
// device's and which the package's, and how many lines differ in all. Lines are compared as
// config_files_equal compares them. Empty when a file cannot be read or no line differs.
QString config_file_differences(const QString &archive_full_name,
                                const QString &device_full_name, int shown = 3);

// Program and arguments of a merge command. The template is split first (at white space, a
// double-quoted part being one argument without its quotes), then "$REMOTE", "$LOCAL" and
// "$MERGE" are replaced inside each argument in one pass: a path can never add, split or quote
// arguments, and a path that itself contains a placeholder's text stays as it is.
QStringList merge_command_arguments(const QString &command, const QString &archive_file_path,
                                    const QString &device_file_path,
                                    const QString &output_file_path);

// Result of a merge run when the command in force is empty.
constexpr int merge_command_empty = 6;
// Result of a merge run whose program ran and exited with a code other than 0.
constexpr int merge_program_failed = 7;

// Copies the device copy to the merge output, runs the merge command on the three files without
// a shell and waits for it without a time limit. Returns merge_command_empty,
// merge_program_failed (with a red line) when it exited with another code than 0, or the
// process error state (QProcess::UnknownError, 5, when the program ran and exited with 0).
int run_merge_program(const QString &command, const QString &archive_file_path,
                      const QString &device_file_path, const QString &output_file_path,
                      const MergeOutput &out);

// run_merge_program with the command in force: the user's or the built-in one, as the
// settings say.
int run_merge_in_force(const QString &archive_file_path, const QString &device_file_path,
                       const QString &output_file_path, const MergeOutput &out);

// What the configuration-file step needs of its caller beyond its logs.
struct MergeStepHooks
{
    MergeOutput out;
    std::function<bool(const QString &archive, const QString &device)> files_equal;
    std::function<int(const QString &archive, const QString &device, const QString &output)> merge;
    // Told what could not be done (may be empty).
    std::function<void(const QString &what)> failed;
    // Who answers the questions of the step.
    JobRunQuestions *questions = nullptr;
};

// The step of a "merge_file" job for the configuration file file_name: removes its own job,
// compares the package's copy with the device's, asks the user when they differ and may put an
// "upload_FTP" or "upload_FTP_merged" job for the same name at the front of the queue. The
// device copy is deleted afterwards. The caller dispatches the next job.
void merge_config_file_step(UploadQueue &queue, const QString &package_path,
                            const QString &temp_path, const QString &file_name,
                            const MergeStepHooks &hooks);
