/*
 * Presents a finished comparison with the device as a dialog. The constructor does all the work:
 * it puts the summary on top, one tree row per difference below it, then the parts compared, the
 * parts left out if there are any, and a Close button. kind_title and details supply the row
 * texts. Everything is copied into widgets owned by the dialog, so the report need not outlive the
 * constructor.
 */
#include "verifyresult.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

QString kind_title(VerifyKind kind)
{
    // A value outside the listed kinds falls through to the empty string at the end.
    switch (kind) {
    case VerifyKind::SoftwareDiffers:
        return "ПО отличается";
    case VerifyKind::FileMissing:
        return "Нет на устройстве";
    case VerifyKind::FileExtra:
        return "Только на устройстве";
    case VerifyKind::FileDiffers:
        return "Содержимое отличается";
    case VerifyKind::ConfigDiffers:
        return "Файл настройки отличается";
    }
    return QString();
}

QString details(const VerifyDifference &d, const QString &expected_name)
{
    switch (d.kind) {
    case VerifyKind::SoftwareDiffers: {
        QStringList ranges;
        // `end` is exclusive, while the text shows the last address included: start 0x1000 and end
        // 0x1800 give "0x00001000-0x000017FF", followed by the page count or, when that is 0, by
        // the 2048 bytes. toUpper also turns the prefix into "0X", hence the replace; the Russian
        // suffix is appended afterwards and keeps its case.
        for (const FlashRange &r : d.ranges)
            ranges << QString("0x%1-0x%2")
                              .arg(r.start, 8, 16, QChar('0'))
                              .arg(r.end - 1, 8, 16, QChar('0'))
                              .toUpper()
                              .replace("0X", "0x") +
                          (r.pages > 0 ? QString(" (страниц: %1)").arg(r.pages)
                                       : QString(" (байт: %1)").arg(r.end - r.start));
        // All four strings go into a single arg() call, so a "%1" inside a name or version is not
        // taken for a placeholder.
        return QString("%1; %2: %3; на устройстве: %4")
            .arg(ranges.join(", "), expected_name,
                 d.expected_version.isEmpty() ? "нет сведений" : d.expected_version,
                 d.actual_version.isEmpty() ? "нет сведений" : d.actual_version);
    }
    case VerifyKind::FileMissing:
        return QString("%1: %2 байт").arg(expected_name).arg(d.expected_size);
    case VerifyKind::FileExtra:
        return QString("на устройстве: %1 байт").arg(d.actual_size);
    case VerifyKind::FileDiffers:
    case VerifyKind::ConfigDiffers:
        return QString("%1: %2 байт, на устройстве: %3 байт")
            .arg(expected_name)
            .arg(d.expected_size)
            .arg(d.actual_size);
    }
    return QString();
}

} // namespace

VerifyResultDialog::VerifyResultDialog(const VerifyReport &report, const QString &summary,
                                       const QString &expected_name, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle("Результат сравнения с устройством");
    auto *layout = new QVBoxLayout(this);
    auto *head = new QLabel(summary, this);
    head->setObjectName("summary_L");
    QFont bold = head->font();
    bold.setBold(true);
    head->setFont(bold);
    layout->addWidget(head);

    tree = new QTreeWidget(this);
    tree->setObjectName("differences_TW");
    tree->setColumnCount(4);
    tree->setHeaderLabels({"Часть", "Различие", "Файл или образ", "Подробности"});
    // Top-level rows get no expand arrows; rows with lines below them are opened in the loop
    // instead.
    tree->setRootIsDecorated(false);
    tree->setAlternatingRowColors(true);
    for (const VerifyDifference &d : report.differences) {
        // Passing the tree as parent both inserts the row and hands over its ownership.
        auto *item = new QTreeWidgetItem(tree, {verify_part_title(d.part), kind_title(d.kind),
                                                d.path, details(d, expected_name)});
        // Column 3 is the details column, the last of the four.
        item->setToolTip(3, verify_difference_text(d, expected_name));
        // Each line becomes a child row with text in the details column only. Skipping empty parts
        // means that a final line break, or no lines at all, adds no blank row.
        for (const QString &line : d.lines.split('\n', Qt::SkipEmptyParts))
            new QTreeWidgetItem(item, {QString(), QString(), QString(), line});
        // Shown open: its lines are what the user acts on.
        item->setExpanded(true);
    }
    // Without differences the tree is hidden and its minimum height drops to 0, which leaves only
    // the labels and the button.
    tree->setVisible(!report.differences.isEmpty());
    // Columns follow their content and cannot be dragged by the user; the last one also takes up
    // the remaining width.
    for (int c = 0; c < 4; ++c)
        tree->header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    tree->header()->setStretchLastSection(true);
    tree->setMinimumSize(900, report.differences.isEmpty() ? 0 : 260);
    layout->addWidget(tree);

    // Listed even when nothing differs, so the user can see what the result covers.
    QStringList parts;
    for (VerifyPart p : report.parts)
        parts << verify_part_title(p);
    auto *compared = new QLabel(QString("Сравнивались: %1; файлов на обеих сторонах: %2.")
                                    .arg(parts.join(", "))
                                    .arg(report.files_compared),
                                this);
    compared->setWordWrap(true);
    layout->addWidget(compared);
    if (!report.left_out.isEmpty()) {
        auto *left = new QLabel(QString("Не сравнивались (исключены из сравнения): %1.")
                                    .arg(report.left_out.join(", ")),
                                this);
        left->setObjectName("left_out_L");
        left->setWordWrap(true);
        layout->addWidget(left);
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so the button box emits rejected() for it, and the dialog ends
    // with the Rejected result.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}
