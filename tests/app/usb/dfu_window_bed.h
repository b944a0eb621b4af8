#pragma once

// The window's DFU side against simulated boot loaders: the USB stand-in, a folder for the
// test's files, the window, and the waits the cases share.

#include "mainwindow.h"
#include "settings_adapter.h"
#include "test_files.h"
#include "uploadqueue.h"
#include "window_log.h"

#include <usbsim/presets.h>
#include <usbsim/testbed.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <random>

namespace dfu_window {

constexpr uint32_t flash_base = 0x08000000;
constexpr int flash_size = 64 * 1024;

// The same seed gives the same bytes. Cases use different seeds for the old flash and the new
// image, so that a write that did nothing shows up.
inline QByteArray random_bytes(int size, unsigned seed)
{
    std::mt19937 gen(seed);
    QByteArray bytes(size, '\0');
    for (char &c : bytes)
        c = char(gen() & 0xff);
    return bytes;
}

inline std::vector<uint8_t> as_vector(const QByteArray &bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Request 6 with type 0x80 is the standard GET_DESCRIPTOR, read from the device.
inline bool is_get_descriptor(const usbsim::LoggedRequest &r)
{
    return r.kind == usbsim::LoggedRequest::Kind::Control && r.setup.bmRequestType == 0x80 &&
           r.setup.bRequest == 6;
}

// Type 0x21 is a class request to an interface. In ST's DFU variant DNLOAD also carries the erase
// and set-address commands, not only data.
inline bool is_dnload(const usbsim::LoggedRequest &r)
{
    return r.kind == usbsim::LoggedRequest::Kind::Control && r.setup.bmRequestType == 0x21 &&
           r.setup.bRequest == 1;
}

// The colour of the window's log line that ends with text; invalid when there is none.
inline QColor colour_of_line(MainWindow &w, const QString &text)
{
    const QTextDocument *doc = w.findChild<QTextEdit *>("teLog")->document();
    for (QTextBlock b = doc->lastBlock(); b.isValid(); b = b.previous())
        if (b.text().endsWith(text))
            return b.begin().fragment().charFormat().foreground().color();
    return QColor();
}

struct DfuWindowBed
{
    usbsim::Testbed bed; // one per process
    QTemporaryDir files;
    std::unique_ptr<MainWindow> window;

    MainWindow &w() { return *window; }

    QString dfu_text() { return w().findChild<QLabel *>("dfu_status_L")->text(); }

    // Waits with qWait() so that the window's timers and signals keep running.
    bool wait_for_dfu_text(const QString &text)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            if (dfu_text() == text)
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    bool wait_in_dfu_mode()
    {
        return wait_for_dfu_text("Устройство переведено в режим обновления ПО");
    }

    // Runs the jobs as the executor does and waits for the end of the run.
    bool run_jobs(const QList<QPair<QString, QString>> &jobs, int timeout_ms = 60000)
    {
        // Closing lines of earlier runs stay in the log, so the end is a rise in the count: with 2
        // before, the third ends the wait.
        const int before = window_log_lines(w()).filter("Загрузка завершена").size();
        for (const auto &job : jobs)
            w().jobs()->add(job.first, job.second);
        w().uploadQueueNext();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeout_ms) {
            if (window_log_lines(w()).filter("Загрузка завершена").size() > before)
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    QString write_file(const QString &name, const QByteArray &content)
    {
        return write_file_below(files.path(), name, content);
    }

    // layout: the memory layout of its alternate setting 0 instead of the F4's.
    usbsim::SimDevice &add_device(unsigned seed = 1, const std::string &layout = {})
    {
        usbsim::DeviceSpec devdef = usbsim::stm32f4(flash_size / 1024);
        if (!layout.empty())
            devdef.alts = {{layout, ""}};
        usbsim::SimDevice &dev = bed.add(devdef);
        // Programmed flash, so that a write must erase first.
        dev.write(flash_base, as_vector(random_bytes(flash_size, seed)));
        return dev;
    }

    void remove_all()
    {
        for (usbsim::SimDevice *d : bed.devices())
            bed.remove(*d);
    }

    // What each test of a window class starts and ends with: no device, an address where
    // nothing listens, no window.
    void start_case()
    {
        SettingsAdapter s;
        s.FTP_host = "127.0.0.60"; // nothing listens there
        s.save_settings();
        remove_all();
    }

    void end_case()
    {
        window.reset();
        remove_all();
    }

    // A class after another may find the application's loop told to quit (the exit action),
    // so that every modal dialog would return at once; a loop of its own clears that.
    static void clear_pending_quit()
    {
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
    }
};

} // namespace dfu_window
