/*
 * Tests the upload options dialog by feeding it package trees made on disk and reading back what
 * it would upload or erase. Package slots build a tree under one temporary folder, pass its path
 * to recieveData, work the child widgets found by object name, then compare the dialog's eight
 * accessors as one value. The package must be handed over before any click, because the enabled
 * boxes and buttons depend on which files it holds. The stored backup setting outlives a single
 * dialog, so slots that depend on it write it first.
 */
#include "changelog.h"
#include "modal_helper.h"
#include "package_fixture.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadwid.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>

using package_fixture::make_tree;
using package_fixture::write_file;

class TestUploadWid : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Every call reuses the same folder, so the old tree is removed first; otherwise files of an
    // earlier slot would enable options that the current one expects to be missing. The returned
    // path keeps its trailing slash, which lets callers append relative names directly. A tree
    // that could not be made gives an empty string.
    QString fresh_package(const QStringList &entries)
    {
        const QString root = dir.path() + "/package/";
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        return make_tree(root, entries) ? root : QString();
    }

    // Holds one file for each of the eight accessors, so each option has something to act on.
    // There is no change history in it; changeHistoryButton adds that file itself.
    QString full_package()
    {
        return fresh_package({"firmware/system_app/s.dfu", "firmware/user_app/a.bin",
                              "firmware/system_app_erase/e.dfu", "firmware/settings_erase/e.dfu",
                              "firmware/user_app_erase/e.dfu", "resources/www/index.html",
                              "resources/boards/b.json", "resources/upload/settings1.bin"});
    }

    // Saves through a short-lived adapter, so it has to run before the dialog that should show the
    // value is constructed.
    static void set_do_backup(bool on)
    {
        SettingsAdapter s;
        s.do_backup = on;
        s.save_settings();
    }

    template <typename W> static W *child(QWidget &w, const char *name)
    {
        W *found = w.findChild<W *>(name);
        // The null pointer is still returned and callers mostly dereference it at once, so this
        // warning is what names the missing widget.
        if (!found)
            qWarning("no widget %s", name);
        return found;
    }

    // Filled by position from braces, so the order of the fields is a contract: system, user, the
    // three erases (system, settings, user), web, boards, settings. Being all bool, two swapped
    // values would compile without complaint.
    struct Accessors
    {
        bool system_app, user_app, system_app_erase, settings_erase, user_app_erase, web, boards,
            settings;
        bool operator==(const Accessors &o) const
        {
            return system_app == o.system_app && user_app == o.user_app &&
                   system_app_erase == o.system_app_erase && settings_erase == o.settings_erase &&
                   user_app_erase == o.user_app_erase && web == o.web && boards == o.boards &&
                   settings == o.settings;
        }
    };

    static Accessors read(const UploadWid &d)
    {
        // Must list the accessors in exactly the field order of Accessors.
        return {d.system_app_chk(),     d.user_app_chk(),       d.system_app_erase_chk(),
                d.settings_erase_chk(), d.user_app_erase_chk(), d.web_interface_chk(),
                d.boards_chk(),         d.settings_chk()};
    }

private slots:
    void form()
    {
        UploadWid d;
        QCOMPARE(d.windowTitle(), QString("Опции загрузки"));
        // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
        QCOMPARE(d.minimumSize(), QSize(243, 331));
        QCOMPARE(d.maximumSize(), QSize(243, 331));
        const Qt::WindowFlags flags = d.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowContextHelpButtonHint));

        // The comparison is exact, including the two spaces before the last word.
        QCOMPARE(child<QCheckBox>(d, "backup_CB")->text(), QString("Создать резервную копию  ПО"));

        // The group's check boxes and its button, top to bottom.
        auto *group = child<QGroupBox>(d, "groupBox");
        QVERIFY(group);
        QStringList in_group;
        // Walks the layout rather than the children, so the order on screen is checked too. Items
        // without a widget, such as spacers, give null and are skipped; the cast to
        // QAbstractButton serves check boxes and the push button alike.
        for (int i = 0; i < group->layout()->count(); ++i)
            if (QWidget *w = group->layout()->itemAt(i)->widget())
                in_group << w->objectName() + "=" + qobject_cast<QAbstractButton *>(w)->text();
        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        QCOMPARE(in_group, (QStringList{"upload_dfu_CB=Системное ПО", "upload_web_CB=Web интерфейс",
                                        "upload_user_app_CB=Прикладное ПО",
                                        "upload_settings_CB=Настройки устройства",
                                        "all_upload_B=Загрузить отмеченное"}));

        auto *grid = d.findChild<QGridLayout *>();
        QVERIFY(grid);
        QCOMPARE(grid->rowCount(), 4);
        QStringList rows;
        for (int r = 0; r < 4; ++r) {
            auto *label = qobject_cast<QLabel *>(grid->itemAtPosition(r, 0)->widget());
            auto *button = qobject_cast<QPushButton *>(grid->itemAtPosition(r, 1)->widget());
            QVERIFY(label && button);
            rows << label->objectName() + "=" + label->text() + " | " + button->objectName() + "=" +
                        button->text();
        }
        QCOMPARE(rows, (QStringList{"label_2=Системное ПО | system_app_erase_B=Стереть",
                                    "label=Прикладное ПО | user_app_erase_B=Стереть",
                                    "label_3=Настройки устройства | settings_erase_B=Стереть",
                                    "changelog_L=История изменений | show_changelog_B=Показать"}));
        auto *show = child<QPushButton>(d, "show_changelog_B");
        QVERIFY(show->maximumWidth() <= 65);
        // No package has been given yet, so there is no history to show.
        QVERIFY(!show->isEnabled());
    }

    void backupBoxShowsTheSetting()
    {
        // Both values are tried, since a box with a fixed state would pass for one of them. The
        // dialog is built anew after each save.
        for (bool on : {true, false}) {
            set_do_backup(on);
            UploadWid d;
            QCOMPARE(child<QCheckBox>(d, "backup_CB")->isChecked(), on);
        }
    }

    void initialChoiceFollowsThePackage()
    {
        UploadWid d;
        d.recieveData(full_package());
        for (const char *name :
             {"upload_dfu_CB", "upload_web_CB", "upload_user_app_CB", "upload_settings_CB"}) {
            QVERIFY2(child<QCheckBox>(d, name)->isEnabled(), name);
            QVERIFY2(child<QCheckBox>(d, name)->isChecked(), name);
        }
        for (const char *name : {"system_app_erase_B", "user_app_erase_B", "settings_erase_B"})
            QVERIFY2(child<QPushButton>(d, name)->isEnabled(), name);
        // Erasing is offered but not preselected: the three erase buttons are enabled above, yet
        // their accessors stay false while the five uploads are true.
        QVERIFY(read(d) == (Accessors{true, true, false, false, false, true, true, true}));
    }

    void missingPathsAreDisabledAndUnchosen()
    {
        // No system software, no settings file (the folder alone is not enough), no erase images.
        UploadWid d;
        // The upload folder exists but holds settings2.bin instead of settings1.bin, which is not
        // enough to enable the settings box.
        d.recieveData(fresh_package({"firmware/user_app/a.bin", "resources/www/index.html",
                                     "resources/upload/settings2.bin"}));
        auto *system = child<QCheckBox>(d, "upload_dfu_CB");
        auto *settings = child<QCheckBox>(d, "upload_settings_CB");
        QVERIFY(!system->isEnabled() && !system->isChecked());
        QVERIFY(!settings->isEnabled() && !settings->isChecked());
        for (const char *name : {"system_app_erase_B", "user_app_erase_B", "settings_erase_B"})
            QVERIFY2(!child<QPushButton>(d, name)->isEnabled(), name);
        QVERIFY(read(d) == (Accessors{false, true, false, false, false, true, false, false}));

        // A disabled option cannot be chosen, not even by its own slot.
        d.on_upload_dfu_CB_stateChanged(Qt::Checked);
        QVERIFY(!d.system_app_chk());
        QVERIFY(!system->isChecked());
    }

    void checkBoxesDriveTheChoice()
    {
        UploadWid d;
        d.recieveData(full_package());
        auto *web = child<QCheckBox>(d, "upload_web_CB");
        // The package preselects this box, so the first click clears the choice and the second
        // sets it again.
        web->click();
        QVERIFY(!d.web_interface_chk());
        web->click();
        QVERIFY(d.web_interface_chk());
        // All four boxes are checked at this point, so one click each clears them all before the
        // dialog is accepted.
        for (const char *name :
             {"upload_dfu_CB", "upload_web_CB", "upload_user_app_CB", "upload_settings_CB"})
            child<QCheckBox>(d, name)->click();
        child<QPushButton>(d, "all_upload_B")->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // The boards have no check box: they go whenever the package has them.
        QVERIFY(read(d) == (Accessors{false, false, false, false, false, false, true, false}));
    }

    void eraseButtonChoosesThatEraseOnly_data()
    {
        // The number tells which erase accessor must be true: 0 for system, 1 for settings, 2 for
        // user software.
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("which");
        QTest::newRow("system software") << "system_app_erase_B" << 0;
        QTest::newRow("settings") << "settings_erase_B" << 1;
        QTest::newRow("application software") << "user_app_erase_B" << 2;
    }

    void eraseButtonChoosesThatEraseOnly()
    {
        QFETCH(QString, button);
        QFETCH(int, which);
        UploadWid d;
        d.recieveData(full_package());
        d.findChild<QPushButton *>(button)->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // An erase drops the preselected uploads, the boards included, although uploading with
        // every box cleared keeps the boards. With which equal to 1 the expected value has true in
        // the fourth field alone.
        QVERIFY(read(d) ==
                (Accessors{false, false, which == 0, which == 1, which == 2, false, false, false}));
    }

    void backupChoiceIsStoredOnlyWhenAccepted()
    {
        set_do_backup(true);
        {
            UploadWid d;
            d.recieveData(full_package());
            child<QCheckBox>(d, "backup_CB")->click();
            // Queued before exec, which blocks; the timer fires once the dialog's own event loop
            // is running.
            QTimer::singleShot(0, &d, &QWidget::close); // the title bar's close button
            QCOMPARE(d.exec(), int(QDialog::Rejected));
        }
        // The box was cleared in the dialog, yet the stored value must still be true after
        // closing.
        QCOMPARE(SettingsAdapter().do_backup, true);
        {
            UploadWid d;
            d.recieveData(full_package());
            child<QCheckBox>(d, "backup_CB")->click();
            child<QPushButton>(d, "all_upload_B")->click();
            // Called after the accepting click; a stored false afterwards proves that the cleared
            // box was written.
            d.save_all_settings();
        }
        QCOMPARE(SettingsAdapter().do_backup, false);
        // Puts the value back to true so that the false saved here does not leak into later slots.
        set_do_backup(true);
    }

    void changeHistoryButton()
    {
        const QString package = full_package();
        // Written before recieveData, since the button's state is checked straight after that
        // call.
        QVERIFY(write_file(package + "firmware/Changelog.md", "<p>Версия 2: исправления</p>"));
        UploadWid d;
        d.recieveData(package);
        auto *show = child<QPushButton>(d, "show_changelog_B");
        QVERIFY(show->isEnabled());

        ModalHelper modal;
        QString shown;
        // Registered ahead of the click that opens the window. If another kind of widget appears,
        // the text stays empty and the comparison below fails.
        modal.act([&shown](QWidget *w) {
            if (auto *window = qobject_cast<Changelog *>(w))
                shown = window->findChild<QTextBrowser *>()->toPlainText();
        });
        modal.closeWindow();
        show->click();
        QCOMPARE(shown, QString("Версия 2: исправления"));
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].title, QString("История изменений"));
    }

    void menuItemCanHideItsWidgets()
    {
        QCheckBox box;
        QPushButton button;
        box.show();
        button.show();
        // The path does not exist, and with true as the last argument both widgets are hidden
        // rather than left visible. Asking for the checked state afterwards must have no effect.
        MenuItem missing(dir.path() + "/nothing-here", &button, &box, true);
        QVERIFY(box.isHidden() && button.isHidden());
        missing.set_cheked_state(true);
        QVERIFY(!missing.get_cheked_state());
        QVERIFY(!box.isChecked());

        // Takes over the same two widgets with an existing path, so it must also undo the hiding
        // done by the item before it.
        MenuItem present(dir.path(), &button, &box, true);
        QVERIFY(!box.isHidden() && !button.isHidden());
        present.set_cheked_state(true);
        QVERIFY(present.get_cheked_state());
        QVERIFY(box.isChecked());
    }
};

// The .moc include that follows supplies the meta-object code for a Q_OBJECT class declared in a
// source file; without it the program does not link.
TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestUploadWid)
#include "test_uploadwid.moc"
