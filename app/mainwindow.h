#pragma once

#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <vector>

class IpCheckWorker;
class QTimer;
class UploadQueue;

namespace Ui {
class MainWindow;
}

// The program's only permanent window; it owns and connects every subsystem.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    QString get_app_data_path();
    QString getLastCommitHash();

signals:
    void exitAllWorkers();
    void sendChangelogFilename(QString filename);

public slots:
    // Operation log
    void toLog(QString msg, bool success = false);
    void testLog(QString msg);
    void switch_test_log_show();
    void moveScrollBarToBottom(int min, int max);

    // Shell
    void setEnableUploadDownloadButtons(bool enable);
    void setEnableUploadDownloadButtons();
    void progressBarChangeStepSlot(int value);
    void showMessageBox(QString msg);
    void onExit();

    // Presence
    void ipStateChange(bool connected);
    void ipCheckThreadStart();
    void ipCheckThreadStop();

    // Catalogs and the single-device guard
    void getDeviceTypes(std::vector<std::vector<QString>> &device_types);
    QList<QPair<uint, uint>> load_config_devices(QString file_name);
    bool is_only_one_usb_device(QString configuration_file_name);
    bool check_usb_device_count();

    // Settings
    void showSettings();
    void on_save_ip_B_clicked();

    // Secondary windows
    void showAbout();
    void on_action_changelog_triggered();
    void on_action_open_log_triggered();
    void on_action_open_backup_triggered();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void appendLogLine(const QString &msg, const char *colour, int weight);

    Ui::MainWindow *ui = nullptr;
    bool dfu_connected = false;
    bool ip_connected = false;
    bool many_dfu_devices = false;
    QString package_path;
    QString download_path;
    QString temp_path;
    QString log_path;
    QString backup_path;
    QString vid_pid_config_path;
    QTimer *tcp_wait_timer = nullptr;
    QTimer *ftp_connect_timer = nullptr;
    // The monitor deletes itself when its loop ends; the guard keeps later calls safe.
    QPointer<IpCheckWorker> ip_check_worker;
    UploadQueue *upload_queue = nullptr;
    QStringList ftp_ignore_list;
    int dfu_command_kind = 4;
};
