// The bar and its label during each DFU stage of a backup and of an installation, on a
// controller slow enough to watch: the read of its memory, the check's read, the erase, the
// write and its read-back each named, each counting its bytes up to 100 %, never back.
#include "e2e_bed.h"
#include "test_main.h"

#include <QCheckBox>
#include <QProgressBar>

using namespace e2e;
namespace sc = sample_controller;

namespace {

struct Shown
{
    QString label;
    int percent; // -1: no share shown (a bar without end, or not a per cent)
};

// What the bar and its label show, each time either changes: at once when the bar moves,
// and polled often for the rest.
class BarWatch : public QObject
{
public:
    QList<Shown> seen;
    // Called with each new state: the test's chance to take a screenshot.
    std::function<void(const Shown &)> on_new;

    explicit BarWatch(MainWindow &w)
        : label(w.findChild<QLabel *>("progressBarLabel")),
          bar(w.findChild<QProgressBar *>("progressBar"))
    {
        connect(bar, &QProgressBar::valueChanged, this, [this] { look(); });
        connect(&timer, &QTimer::timeout, this, [this] { look(); });
        timer.start(1);
    }

    // The per cents shown under labels that begin with `stage`, in order.
    QList<int> percents(const QString &stage) const
    {
        QList<int> out;
        for (const Shown &s : seen)
            if (s.label.startsWith(stage) && s.percent >= 0)
                out << s.percent;
        return out;
    }

private:
    void look()
    {
        if (!label->isVisible() || !bar->isVisible())
            return;
        // As the bar's "%p%" shows it; none for a bar without end.
        const int span = bar->maximum() - bar->minimum();
        const int at = bar->value() - bar->minimum();
        const Shown s{label->text(), span > 0 && at >= 0 ? at * 100 / span : -1};
        if (!seen.isEmpty() && seen.last().label == s.label && seen.last().percent == s.percent)
            return;
        seen << s;
        if (on_new)
            on_new(s);
    }

    QLabel *label;
    QProgressBar *bar;
    QTimer timer;
};

// What is wrong with a stage's per cents: none shown, going back, not ending at 100, or
// fewer values between 0 and 100 than `between`.
QString stage_fault(const QList<int> &p, int between)
{
    QStringList shown;
    for (int v : p)
        shown << QString::number(v);
    if (p.isEmpty())
        return "never shown";
    for (int i = 1; i < p.size(); ++i)
        if (p[i] < p[i - 1])
            return "goes back: " + shown.join(' ');
    if (p.last() != 100)
        return "does not end at 100: " + shown.join(' ');
    int inside = 0;
    for (int v : p)
        if (v > 0 && v < 100)
            ++inside;
    if (inside < between)
        return "too few values between 0 and 100: " + shown.join(' ');
    return QString();
}

QString dump(const BarWatch &w)
{
    QStringList out;
    for (const Shown &s : w.seen)
        out << QString("%1 | %2").arg(s.label).arg(s.percent);
    return out.join('\n');
}

} // namespace

class TestE2eDfuProgress : public QObject
{
    Q_OBJECT

    Bed bed;

    // With TOVRA_SCREENSHOTS set to a folder (and a real display, e.g. Xvfb), the window as the
    // user sees it now.
    void screenshot(const QString &name)
    {
        const QString folder = qEnvironmentVariable("TOVRA_SCREENSHOTS");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        QVERIFY(bed.w().grab().save(folder + "/" + name + ".png"));
    }

    // The controller with a run-time DFU interface, its flash read and written slowly.
    bool start_slow_controller(bool do_backup)
    {
        usbsim::TimingProfile t = usbsim::TimingProfile::stm32f4Max(true);
        t.frameUs = 5000;
        bed.timing = t;
        Bed::use_settings(5000, do_backup);
        if (!bed.start_controller(usbsim::Mode::Application, {}, true))
            return false;
        bed.open_window();
        return bed.wait_network(true) && bed.wait_for_label("dfu_status_L", in_dfu_mode);
    }

    // Takes one screenshot the first time a stage is shown halfway.
    static std::function<void(const Shown &)> shoot_halfway(TestE2eDfuProgress *t,
                                                            QStringList *pending)
    {
        return [t, pending](const Shown &s) {
            for (int i = 0; i < pending->size(); i += 2)
                if (s.label.startsWith(pending->at(i)) && s.percent >= 30 && s.percent <= 80) {
                    t->screenshot(pending->at(i + 1));
                    pending->removeAt(i);
                    pending->removeAt(i);
                    return;
                }
        };
    }

private slots:
    void init() { remove_backups_and_leftovers(); }

    void cleanup() { bed.tear_down(); }

    // The system software of 28 KiB over two pages: each stage of its write named, counting
    // its bytes up to 100 %.
    void installShowsEachStage()
    {
        QVERIFY(start_slow_controller(false));
        const QByteArray system = sc::system_software(1, 3, 0x1a2c, sc::device_type, 28 * 1024);
        sc::Entries entries = sc::package();
        for (sc::Entry &e : entries)
            if (e.first == "firmware/system_app/system_app.dfu")
                e.second = sc::dfuse_file(sc::flash_base, system);
        const QString package = bed.dir->path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, entries));

        BarWatch watch(bed.w());
        QStringList pending{"Запись:", "install-mid-write",
                            "Проверка записи:", "install-mid-verify"};
        watch.on_new = shoot_halfway(this, &pending);
        ModalHelper modal;
        QStringList questions;
        choose_file(modal, package);
        modal.act([](QWidget *d) {
            for (QCheckBox *box : d->findChildren<QCheckBox *>())
                box->setChecked(box->objectName() == "upload_dfu_CB");
        });
        modal.press("Загрузить отмеченное");
        answer_question(modal, &questions, "Да");
        modal.closeWindow(); // the options dialog again: done
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 120000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(bytes(bed.device->read(sc::flash_base, uint32_t(system.size()))), system);

        const QString all = dump(watch);
        const struct
        {
            const char *stage;
            int between;
        } stages[] = {
            {"Чтение для проверки:", 2},
            {"Стирание:", 0},
            {"Запись:", 2},
            {"Проверка записи:", 2},
        };
        for (const auto &s : stages) {
            const QString fault = stage_fault(watch.percents(s.stage), s.between);
            QVERIFY2(fault.isEmpty(), qPrintable(QString(s.stage) + " " + fault + "\n" + all));
        }
        // The bytes of the write are those of the image.
        QVERIFY2(all.contains("Запись: 28,0 КБ из 28,0 КБ | 100"), qPrintable(all));
        // The stages come in their order, the leave last, shown as going on.
        const auto first = [&](const QString &stage) {
            for (int i = 0; i < watch.seen.size(); ++i)
                if (watch.seen[i].label.startsWith(stage))
                    return i;
            return -1;
        };
        QVERIFY(first("Чтение для проверки:") < first("Стирание:"));
        QVERIFY(first("Стирание:") < first("Запись:"));
        QVERIFY(first("Запись:") < first("Проверка записи:"));
        QVERIFY2(first("Выход из режима обновления ПО...") > first("Проверка записи:"),
                 qPrintable(all));
        QVERIFY2(pending.isEmpty() || qEnvironmentVariableIsEmpty("TOVRA_SCREENSHOTS"),
                 qPrintable(pending.join(' ')));
    }

    // The backup's read of the flash counts its bytes up to 100 %.
    void backupShowsItsRead()
    {
        QVERIFY(start_slow_controller(true));
        BarWatch watch(bed.w());
        QStringList pending{"Чтение памяти:",
                            "backup-mid-read"};
        watch.on_new = shoot_halfway(this, &pending);
        ModalHelper modal;
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnDownload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 120000));
        QCOMPARE(bed.last_line(), QString("Загрузка завершена."));

        const QString all = dump(watch);
        const QString stage = "Чтение памяти:";
        const QString fault = stage_fault(watch.percents(stage), 2);
        QVERIFY2(fault.isEmpty(), qPrintable(fault + "\n" + all));
        QVERIFY2(all.contains(stage + " 64,0 КБ из 64,0 КБ | 100"), qPrintable(all));
        QVERIFY2(pending.isEmpty() || qEnvironmentVariableIsEmpty("TOVRA_SCREENSHOTS"),
                 qPrintable(pending.join(' ')));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestE2eDfuProgress)
#include "test_e2e_dfu_progress.moc"
