#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

// The comparison of a device with a package or a backup: what it should hold against what was
// read from it. Everything here is values over files and bytes already read; nothing touches a
// device.

// The parts that a comparison covers, as the options dialog and --only name them.
enum class VerifyPart
{
    System,      // the system software (for a backup: the flash outside the application area)
    Application, // the application software
    Web,         // the device's files (web interface, boards, configuration files)
    Settings,    // the device settings (settings1.bin, settings2.bin)
};

enum class VerifyKind
{
    SoftwareDiffers, // flash ranges differ from the image
    FileMissing,     // expected, not on the device
    FileExtra,       // only on the device
    FileDiffers,     // on both, other contents
    ConfigDiffers,   // a configuration file whose lines differ
};

// A range of flash addresses [start, end), in whole pages where the layout is known.
struct FlashRange
{
    uint32_t start = 0;
    uint32_t end = 0;
    int pages = 0; // 0: the layout was not known, the range is in bytes
    bool operator==(const FlashRange &o) const
    {
        return start == o.start && end == o.end && pages == o.pages;
    }
};

struct VerifyDifference
{
    VerifyKind kind = VerifyKind::FileDiffers;
    VerifyPart part = VerifyPart::Web;
    QString path;              // a file's path on the device ("www/index.html"); an image's name
    qint64 expected_size = -1; // bytes; -1 where there is none
    qint64 actual_size = -1;
    QVector<FlashRange> ranges;
    QString expected_version; // from the information blocks; empty when there is none
    QString actual_version;
    QString lines; // a configuration file: its differing lines as the merge question shows them
};

struct VerifyReport
{
    QList<VerifyDifference> differences;
    QList<VerifyPart> parts; // what was compared
    QStringList left_out;    // names that were not compared (the ignored names found)
    int files_compared = 0;  // files present on both sides
    bool identical() const { return differences.isEmpty(); }
    int count(VerifyKind kind) const;
};

// One page of the flash, from its layout.
struct FlashPage
{
    uint32_t start = 0;
    uint32_t size = 0;
};

// The pages of a DfuSe layout text ("@Internal Flash  /0x08000000/04*016Kg,01*064Kg"); empty
// when it names none.
QVector<FlashPage> flash_pages(const QString &layout);

// An image as it is to stand in the flash, split into the bytes at each address.
struct ExpectedImage
{
    VerifyPart part = VerifyPart::System;
    QString name;    // what the user knows it by (the image file's name)
    QString version; // from its information block
    struct Span
    {
        uint32_t address = 0;
        QByteArray bytes;
    };
    QList<Span> spans;
};

// What the flash read back holds (from flash_base on).
struct ActualFlash
{
    uint32_t base = 0x08000000;
    QByteArray bytes;
    QString system_version;      // from its "_FWINFO_" block; empty when none
    QString application_version; // from its "MGWD" marker; empty when none
};

// Where each image's bytes differ from the flash, in whole pages (bytes that the flash read
// does not reach count as differing). One difference per image that differs.
QList<VerifyDifference> compare_flash(const QList<ExpectedImage> &images, const ActualFlash &flash,
                                      const QVector<FlashPage> &pages);

// The trees to compare: the expected one (a package's or a backup's resources/) and the one
// copied from the device, both folders on this machine.
struct TreeComparison
{
    QString expected_root;
    QString actual_root;
    bool web = true;      // the files outside the settings
    bool settings = true; // the settings files
    // Names left out at any depth (the device's event log); the settings files and the
    // configuration files are compared in their own way, the settings folder of a package
    // stands for the device's settings.
    QStringList ignored;
    QString expected_name = "в пакете"; // how the output names the expected side
};

// Files missing on the device, only on the device, with other contents, and configuration
// files (*.cfg directly in the root) whose lines differ; the settings files of the expected
// settings folder against the device's root. Adds to the report.
void compare_trees(const TreeComparison &trees, VerifyReport *report);

// Words for the user, and for --json.
QString verify_part_word(VerifyPart part);  // "system", "app", "web", "settings"
QString verify_kind_word(VerifyKind kind);  // "software", "file_missing", ...
QString verify_part_title(VerifyPart part); // "Системное ПО", ...
// One difference as one (or, for a configuration file, several) lines of Russian text; the
// expected side named as given ("в пакете", "в резервной копии").
QString verify_difference_text(const VerifyDifference &d, const QString &expected_name);
// The line naming what was left out of the comparison; empty when nothing was.
QString verify_left_out_text(const VerifyReport &report);
// The comparison's last line: identical, or how many differences, against a package or backup.
QString verify_summary_text(const VerifyReport &report, bool backup);
