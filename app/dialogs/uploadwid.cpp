/*
 * Ties each component of an unpacked package to the widgets that offer it and records what the
 * user picked. recieveData builds the items from the package path and marks the installable ones;
 * check boxes then change single items, and an erase button replaces the whole choice with one
 * erase. Both ways end in accept(), after which upload_choice copies the state into a plain
 * structure for the planner. Until recieveData has run there are no items and every option reads
 * as not chosen.
 */
#include "uploadwid.h"

#include "changelog.h"
#include "package_layout.h"
#include "ui_uploadwid.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QPushButton>

MenuItem::MenuItem(QString folder, QPushButton *erase_button, QCheckBox *check_box, bool hide)
    : path(std::move(folder)), button(erase_button), box(check_box)
{
    // The path is looked up here, so files that appear or vanish later go unnoticed until
    // checkFileExist is called again.
    checkFileExist(hide);
}

// `hide` decides only how a missing path is shown, by hidden or by greyed-out widgets. In both
// cases `enabled` follows the existence of the path.
void MenuItem::checkFileExist(bool hide)
{
    const bool exists = QFileInfo::exists(path);
    if (hide)
        hide_item(exists);
    else
        set_enable_state(exists);
}

void MenuItem::set_enable_state(bool state)
{
    enabled = state;
    if (button)
        button->setEnabled(state);
    if (box)
        box->setEnabled(state);
}

void MenuItem::hide_item(bool state)
{
    enabled = state;
    if (button)
        button->setVisible(state);
    if (box)
        box->setVisible(state);
}

void MenuItem::set_cheked_state(bool state)
{
    // A disabled item ignores the request, clearing included; get_cheked_state still reports it as
    // not chosen because it tests `enabled` too.
    if (!enabled)
        return;
    // Stored here and not left to the box's signal: an item may have no box, and a box already in
    // the wanted state emits nothing. When the box does change, its slot comes back here with the
    // same value, and the second setChecked changes nothing, so the loop ends.
    checked = state;
    if (box)
        box->setChecked(state);
}

bool MenuItem::get_cheked_state() const
{
    return enabled && checked;
}

namespace {

// The null test covers a dialog that has not received a package yet.
bool chosen(const std::unique_ptr<MenuItem> &item)
{
    return item && item->get_cheked_state();
}

void set_chosen(const std::unique_ptr<MenuItem> &item, bool state)
{
    if (item)
        item->set_cheked_state(state);
}

} // namespace

UploadWid::UploadWid(QWidget *parent) : QDialog(parent), ui(new Ui::UploadWid)
{
    // The form uses the Windows dialog font; on Linux a face of its width keeps every text
    // readable inside the fixed-size window.
    QFont::insertSubstitutions("MS Shell Dlg 2",
                               {"Tahoma", "Liberation Sans", "DejaVu Sans Condensed"});
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    fill_inputs();
}

UploadWid::~UploadWid() = default;

void UploadWid::fill_inputs()
{
    ui->backup_CB->setChecked(settings.do_backup);
}

// May be called again for another package: reset() replaces every item, and the widgets stay with
// the form. The erase items have a button and no box.
void UploadWid::recieveData(QString path)
{
    const PackageLayout package(path);
    auto component = [&package](const char *name) { return package.component(name); };
    system_app.reset(new MenuItem(component(PackageLayout::SystemApp), nullptr,
                                  ui->upload_dfu_CB, false));
    user_app.reset(new MenuItem(component(PackageLayout::UserApp), nullptr,
                                ui->upload_user_app_CB, false));
    system_app_erase.reset(new MenuItem(component(PackageLayout::SystemAppErase),
                                        ui->system_app_erase_B, nullptr, false));
    settings_erase.reset(new MenuItem(component(PackageLayout::SettingsErase),
                                      ui->settings_erase_B, nullptr, false));
    user_app_erase.reset(new MenuItem(component(PackageLayout::UserAppErase),
                                      ui->user_app_erase_B, nullptr, false));
    web_interface.reset(new MenuItem(package.webInterface(), nullptr, ui->upload_web_CB, false));
    // Has no widget at all, so it is chosen whenever the package contains it, unless
    // all_items_set_checked_state clears it.
    boards.reset(new MenuItem(package.boards(), nullptr, nullptr, false));
    settings_item.reset(
        new MenuItem(package.settingsFile(), nullptr, ui->upload_settings_CB, false));

    changelog_path = package.changelog();
    ui->show_changelog_B->setEnabled(QFileInfo::exists(changelog_path));

    // Must follow the creation of the items. Those whose path is missing are already disabled and
    // stay unchosen.
    all_items_set_checked_state(1);
}

// Covers the five installable items only; the erase items are marked through erase_only alone.
void UploadWid::all_items_set_checked_state(int state)
{
    const bool on = state != 0;
    set_chosen(system_app, on);
    set_chosen(user_app, on);
    set_chosen(web_interface, on);
    set_chosen(boards, on);
    set_chosen(settings_item, on);
}

void UploadWid::on_upload_dfu_CB_stateChanged(int state)
{
    // Qt passes 0 for an unchecked box and 2 for a checked one.
    set_chosen(system_app, state != 0);
}

void UploadWid::on_upload_user_app_CB_stateChanged(int state)
{
    set_chosen(user_app, state != 0);
}

void UploadWid::on_upload_web_CB_stateChanged(int state)
{
    set_chosen(web_interface, state != 0);
}

void UploadWid::on_upload_settings_CB_stateChanged(int state)
{
    set_chosen(settings_item, state != 0);
}

void UploadWid::on_all_upload_B_clicked()
{
    accept();
}

// Clears the installable items first, so that the erase is not combined with an installation, then
// marks the erase before accept() ends the dialog.
void UploadWid::erase_only(MenuItem *item)
{
    all_items_set_checked_state(0);
    if (item)
        item->set_cheked_state(true);
    accept();
}

void UploadWid::on_system_app_erase_B_clicked()
{
    erase_only(system_app_erase.get());
}

void UploadWid::on_user_app_erase_B_clicked()
{
    erase_only(user_app_erase.get());
}

void UploadWid::on_settings_erase_B_clicked()
{
    erase_only(settings_erase.get());
}

void UploadWid::on_show_changelog_B_clicked()
{
    // The signal is emitted before exec(), so the window has its file name when it appears.
    // Destroying the local window also removes the connection, so repeated openings do not pile up
    // receivers.
    Changelog window;
    connect(this, &UploadWid::sendChangelogFilename, &window, &Changelog::recieveChangelogFilename);
    emit sendChangelogFilename(changelog_path);
    window.exec();
}

void UploadWid::setComparisonMode()
{
    setWindowTitle("Сравнение с устройством");
    ui->all_upload_B->setText("Сравнить отмеченное");
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->backup_CB, ui->label_2, ui->system_app_erase_B, ui->label, ui->user_app_erase_B,
             ui->label_3, ui->settings_erase_B})
        w->hide();
    // The constructor fixed the size, which would keep adjustSize from shrinking the window around
    // the hidden widgets. The limits are lifted, the size is recomputed and then fixed again.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    adjustSize();
    setFixedSize(size());
}

void UploadWid::save_all_settings()
{
    settings.do_backup = ui->backup_CB->checkState() != Qt::Unchecked;
    settings.save_settings();
}

// Like the getters below, true only if the path existed when checked and the item is marked.
bool UploadWid::system_app_chk() const
{
    return chosen(system_app);
}
bool UploadWid::user_app_chk() const
{
    return chosen(user_app);
}
bool UploadWid::system_app_erase_chk() const
{
    return chosen(system_app_erase);
}
bool UploadWid::settings_erase_chk() const
{
    return chosen(settings_erase);
}
bool UploadWid::user_app_erase_chk() const
{
    return chosen(user_app_erase);
}
bool UploadWid::web_interface_chk() const
{
    return chosen(web_interface);
}
bool UploadWid::boards_chk() const
{
    return chosen(boards);
}
bool UploadWid::settings_chk() const
{
    return chosen(settings_item);
}

// Closing the dialog without accepting does not clear the items, so the caller has to check the
// dialog's result before using this choice.
UploadChoice upload_choice(const UploadWid &dialog)
{
    UploadChoice choice;
    choice.system_app = dialog.system_app_chk();
    choice.system_app_erase = dialog.system_app_erase_chk();
    choice.settings_erase = dialog.settings_erase_chk();
    choice.user_app = dialog.user_app_chk();
    choice.user_app_erase = dialog.user_app_erase_chk();
    choice.boards = dialog.boards_chk();
    choice.web_interface = dialog.web_interface_chk();
    choice.settings = dialog.settings_chk();
    return choice;
}
