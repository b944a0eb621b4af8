#pragma once

#include "verify_report.h"

#include <QDialog>

class QTreeWidget;

// What a comparison with the device found: a line per difference (part, what, file or image,
// details), the configuration files' differing lines below theirs, and the names left out.
class VerifyResultDialog : public QDialog
{
    Q_OBJECT

public:
    VerifyResultDialog(const VerifyReport &report, const QString &summary,
                       const QString &expected_name, QWidget *parent = nullptr);

    QTreeWidget *table() const { return tree; }

private:
    QTreeWidget *tree = nullptr;
};
