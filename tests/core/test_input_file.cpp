// Files that outside input names, read so that nothing can hold the program: a pipe, a device
// or a folder in the place of a password file, params.json or the settings file.

#include "input_file.h"
#include "plan_check.h"
#include "test_files.h"
#include "test_main.h"
#include "without_file_rights.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The files, pipes and links are made once in initTestCase() and shared by the tests through dir.
// The data functions mostly just name paths among them, so renaming an entry there means renaming
// it in the rows too.
class TestInputFile : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int pipe_writer = -1; // keeps "pipe with a writer" open for writing, never writing

    // Only builds a path and creates nothing, which is why "missing" can be used as the name of a
    // file that doesn't exist.
    QString file(const char *name) const { return dir.path() + "/" + name; }

private slots:
    void initTestCase()
    {
        test_files::write_file(file("text"), "line one\nline two\n");
        test_files::write_file(file("empty"), "");
        // This file and the next lie on either side of the 100-byte limit passed in
        // readOnlyRegularFiles(): exactly 100 bytes are accepted, 101 are refused.
        test_files::write_file(file("limit"), QByteArray(100, 'x'));
        test_files::write_file(file("over"), QByteArray(101, 'x'));
        test_files::write_file(file("unreadable"), "secret\n");
        QCOMPARE(::chmod(QFile::encodeName(file("unreadable")).constData(), 0), 0);
        QVERIFY(QDir().mkpath(file("folder")));
        for (const char *pipe : {"pipe", "pipe with a writer"})
            QCOMPARE(::mkfifo(QFile::encodeName(file(pipe)).constData(), 0600), 0);
        // Opening a pipe only for writing would wait for a reader; on Linux, opening it for both
        // returns at once. While this descriptor is held, opening the pipe for reading would
        // succeed, but a read would wait for bytes that never come.
        pipe_writer =
            ::open(QFile::encodeName(file("pipe with a writer")).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(pipe_writer >= 0);
        QVERIFY(QFile::link(file("pipe"), file("link to a pipe")));
        QVERIFY(QFile::link(file("text"), file("link to text")));
    }

    void cleanupTestCase()
    {
        // The field is still -1 if initTestCase() stopped before opening the pipe or the open
        // failed.
        if (pipe_writer >= 0)
            ::close(pipe_writer);
    }

    // Every call returns at once: a pipe is never opened for a read that waits for its writer
    // (this test would stop at its time-out), a device is never read.
    void readOnlyRegularFiles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("problem");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // The problem is stored as an int, which the column takes as it is. In the rows below, an
        // accepted file has an empty problem text and a refused one has no bytes.
        const auto row = [this](const char *name, const QString &path, InputFileProblem problem,
                                const QByteArray &bytes, const QString &text) {
            QTest::newRow(name) << path << int(problem) << bytes << text;
        };
        row("text", file("text"), InputFileProblem::None, "line one\nline two\n", "");
        row("empty", file("empty"), InputFileProblem::None, "", "");
        row("link to text", file("link to text"), InputFileProblem::None, "line one\nline two\n",
            "");
        row("at the limit", file("limit"), InputFileProblem::None, QByteArray(100, 'x'), "");
        row("over the limit", file("over"), InputFileProblem::TooLarge, "", "файл больше 100 байт");
        row("missing", file("missing"), InputFileProblem::Missing, "", "файл не найден");
        // Here the system reports that a part of the path is not a directory, a different error
        // from a missing name, yet the result must be the same.
        row("below a file", file("text") + "/x", InputFileProblem::Missing, "", "файл не найден");
        row("folder", file("folder"), InputFileProblem::Folder, "", "это папка");
        const QString not_regular = "это не обычный файл (канал, устройство или сокет)";
        row("pipe", file("pipe"), InputFileProblem::NotRegular, "", not_regular);
        row("pipe with a writer", file("pipe with a writer"), InputFileProblem::NotRegular, "",
            not_regular);
        row("link to a pipe", file("link to a pipe"), InputFileProblem::NotRegular, "",
            not_regular);
        // Reading this device would never reach an end of file.
        row("/dev/zero", "/dev/zero", InputFileProblem::NotRegular, "", not_regular);
        // Read as a file, this device would look just like the accepted "empty" row, so it has to
        // be refused by its type.
        row("/dev/null", "/dev/null", InputFileProblem::NotRegular, "", not_regular);
        row("unreadable", file("unreadable"), InputFileProblem::NoAccess, "", "нет прав на чтение");
    }

    void readOnlyRegularFiles()
    {
        QFETCH(QString, path);
        QFETCH(int, problem);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        // Must stay alive during the read: the "unreadable" row expects NoAccess, and mode 0 alone
        // doesn't stop a process running as root.
        const WithoutFileRights ordinary;
        const InputFile f = read_input_file(path, 100);
        QCOMPARE(int(f.problem), problem);
        QCOMPARE(f.ok(), problem == int(InputFileProblem::None));
        QCOMPARE(f.bytes, bytes);
        // The limit is passed again because the text for a file that is too large names it.
        QCOMPARE(input_file_problem_text(f, 100), text);
    }

    // The mode and owner of the file read, a link's target's, for the caller to judge who else
    // may read it.
    void modeAndOwnerOfTheFileRead()
    {
        for (const int mode : {0600, 0640, 0644, 0400}) {
            // Prints the mode in base 8, padded to four digits: 0600, which is 384 in decimal,
            // gives the name "mode 0600".
            const QString path = file(qPrintable(QString("mode %1").arg(mode, 4, 8, QChar('0'))));
            test_files::write_file(path, "secret\n");
            // Set after writing, since mode 0400 would forbid opening the file to write. Unlike
            // the mode given at creation, chmod isn't narrowed by the umask, so the exact value
            // can be compared.
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
            const QString link = path + " link";
            QVERIFY(QFile::link(path, link));
            for (const QString &named : {path, link}) {
                const InputFile f = read_input_file(named, 100);
                QVERIFY2(f.ok(), qPrintable(named));
                // Equality holds only if mode carries the permission bits without the file type
                // bits. For the link it must be the target's mode, as a symbolic link on Linux
                // shows 0777 itself.
                QCOMPARE(f.mode, unsigned(mode));
                QCOMPARE(f.owner, unsigned(::geteuid()));
            }
        }
    }

    void plainText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("plain");
        QTest::newRow("ascii") << QByteArray("Secret-99") << true;
        QTest::newRow("tab and line ends") << QByteArray("a\tb\r\nc\n") << true;
        QTest::newRow("cyrillic") << QByteArray("пароль") << true;
        // The length is given because the constructor would otherwise stop at the zero byte and
        // test only "ab".
        QTest::newRow("nul") << QByteArray("ab\0cd", 5) << false;
        QTest::newRow("escape") << QByteArray("ab\x1b[2J") << false;
        // 0x7f lies above the control characters below 0x20, so a check of that range alone would
        // miss it.
        QTest::newRow("delete") << QByteArray("ab\x7f") << false;
        QTest::newRow("not utf-8") << QByteArray("ab\xff\xfe") << false;
        // 0xd0 starts a two-byte character whose second byte is absent, so the text breaks off
        // inside a letter.
        QTest::newRow("cut utf-8") << QByteArray("\xd0") << false;
        QTest::newRow("empty") << QByteArray() << true;
    }

    void plainText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, plain);
        QCOMPARE(is_plain_text(bytes), plain);
    }

    // params.json as a pipe or a folder beside a raw image: refused with the reason, at once.
    void imageParamsThatAreNoFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("pipe") << file("pipe")
                              << ": это не обычный файл (канал, устройство или сокет)";
        QTest::newRow("folder") << file("folder") << ": это папка";
        QTest::newRow("over 64 KiB") << file("huge") << ": файл больше 65536 байт";
    }

    void imageParamsThatAreNoFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        // Made by whichever row runs first and then kept, so a single row can also run alone. The
        // JSON is well formed and its 70000 zeros exceed 65536 bytes, which leaves size as the
        // reason for refusal.
        if (!QFileInfo::exists(file("huge")))
            test_files::write_file(file("huge"), "{\"upload_config\": {\"index_command\": \"" +
                                                     QByteArray(70000, '0') + "\"}}");
        const ImageParams p = read_image_params(path, false);
        QVERIFY(!p.ok);
        // The message joins a fixed beginning, the path as it was given and the reason, so the
        // colon belongs to the reason column.
        QCOMPARE(p.reason, "Не удалось открыть файл: " + path + reason);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestInputFile)
#include "test_input_file.moc"
