#include "about.h"

#include "build_info.h"
#include "ui_about.h"

about::about(QWidget *parent) : QDialog(parent), ui(new Ui::about)
{
    // The title's font is the Windows dialog alias; on Linux a face of its width keeps the
    // title inside the fixed-size window.
    QFont::insertSubstitutions("MS Shell Dlg 2", {"Tahoma", "Liberation Sans", "DejaVu Sans Condensed"});
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    ui->lblVersion->setText(app_version);
    ui->lblBuildDate->setText(QString("%1 %2").arg(build_date, build_time));
}

about::~about() = default;
