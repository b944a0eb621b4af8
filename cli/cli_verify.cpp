// tovra-fwu verify: the device read (its flash over USB, its files over FTP; nothing erased or
// written) and compared with a package or a backup archive. Exit 0 identical, 5 differences.
#include "cli_session.h"

#include "device_catalog.h"
#include "file_log.h"
#include "job_planner.h"
#include "job_run.h"
#include "package_layout.h"
#include "run_monitors.h"
#include "settings_adapter.h"
#include "verify_report.h"
#include "verify_sources.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace {

QJsonObject difference_object(const VerifyDifference &d)
{
    QJsonObject o{{"type", "difference"},
                  {"kind", verify_kind_word(d.kind)},
                  {"part", verify_part_word(d.part)},
                  {"path", d.path}};
    if (d.expected_size >= 0)
        o["expected_size"] = d.expected_size;
    if (d.actual_size >= 0)
        o["actual_size"] = d.actual_size;
    if (d.kind == VerifyKind::SoftwareDiffers) {
        QJsonArray ranges;
        for (const FlashRange &r : d.ranges) {
            QJsonObject range{{"start", QString("0x%1").arg(r.start, 8, 16, QChar('0'))},
                              {"end", QString("0x%1").arg(r.end, 8, 16, QChar('0'))}};
            if (r.pages > 0)
                range["pages"] = r.pages;
            ranges.append(range);
        }
        o["ranges"] = ranges;
        o["expected_version"] = d.expected_version;
        o["actual_version"] = d.actual_version;
    }
    if (!d.lines.isEmpty())
        o["lines"] = d.lines;
    return o;
}

} // namespace

int CliSession::verify()
{
    const QFileInfo chosen(options.arguments[0]);
    if (!chosen.isFile())
        return refuse(ExitFailed, QString("Файл не найден: %1").arg(options.arguments[0]),
                      "файл не найден");
    const QString path = chosen.absoluteFilePath();
    out.line(QString("Сравнение устройства с файлом: %1").arg(path), true);
    if (chosen_file_kind(path) != ChosenFileKind::Package)
        return refuse(ExitFailed, "Для сравнения нужен пакет или резервная копия (.zip).",
                      "неверный формат файла");
    auto wanted = [this](const char *part) {
        return options.only.isEmpty() || options.only.contains(part);
    };
    const bool usb_wanted = wanted("system") || wanted("app");
    if (usb_wanted) {
        const int refused = checkUsbDevices();
        if (refused >= 0)
            return refused;
    }
    startRun(data + "/backup/");
    run->setPackagePath(PackageLayout::unpackFolder(temp_path));
    QStringList unpack_problems;
    if (!run->unpackPackage(path, &unpack_problems)) {
        recordNotStarted(unpack_problems, RunEnd::Refused);
        return finish(ExitFailed, "пакет не может быть прочитан");
    }
    const QString package = run->packagePath();
    EngineCatalog catalog(device_types);
    const VerifyExpectation expected = verify_expectation(package, wanted("system"), wanted("app"),
                                                          catalog.data(), catalog.count());
    for (const QString &problem : expected.problems)
        out.line(problem, false);
    if (!expected.problems.isEmpty()) {
        recordNotStarted(expected.problems, RunEnd::Refused);
        return finish(ExitFailed, "образ из пакета не может быть прочитан");
    }

    const QList<VerifyPart> parts =
        verify_parts(expected, wanted("system"), wanted("app"), wanted("web"), wanted("settings"));
    if (parts.isEmpty())
        return refuse(ExitFailed, "В пакете нет выбранных частей.",
                      "в пакете нет выбранных частей");
    QStringList titles;
    for (VerifyPart p : parts)
        titles << verify_part_title(p);
    out.line(QString("Сравниваются: %1.").arg(titles.join(", ")), true);
    const bool flash =
        parts.contains(VerifyPart::System) || parts.contains(VerifyPart::Application);
    const bool files = parts.contains(VerifyPart::Web) || parts.contains(VerifyPart::Settings);

    waitForMonitors(10000);
    if (!flash && !monitors->ipUp())
        return refuse(ExitNoDevice,
                      QString("Устройство %1 не отвечает в сети.").arg(SettingsAdapter().FTP_host),
                      "устройство не отвечает в сети", RunEnd::NoDevice);
    const QString folder = run->add_verify_queue(flash, files);
    if (folder.isEmpty()) {
        // The run said which folder it could not make.
        recordNotStarted({"Папка для данных устройства не создана."}, RunEnd::Refused);
        return finish(ExitFailed, "нет папки для данных устройства");
    }
    const int several = refuseUsbWithSeveral();
    if (several >= 0)
        return several;
    QString last_line;
    const int status = runPlan(&last_line);
    if (status != ExitDone) {
        out.line("Сравнение не выполнено: данные устройства считаны не полностью.", false);
        return finish(status, last_line);
    }

    if (flash && flash_pages(run->memoryLayout()).isEmpty())
        out.line("Устройство не сообщает страницы памяти: отличия указаны в байтах.", true);
    VerifyReport report;
    QString problem;
    if (!compare_device_read(package, folder, expected, parts, run->memoryLayout(), catalog.data(),
                             catalog.count(), &report, &problem)) {
        out.line(problem, false);
        return finish(ExitFailed, "копия памяти устройства не прочитана");
    }
    return verifyReport(report, expected.expected_name(), expected.backup);
}

int CliSession::verifyReport(const VerifyReport &report, const QString &expected_name, bool backup)
{
    for (const VerifyDifference &d : report.differences) {
        const QString text = verify_difference_text(d, expected_name);
        if (out.json()) {
            out.object(difference_object(d));
            if (global_log)
                global_log->write(text);
        } else {
            out.line(text, false);
        }
    }
    if (!report.left_out.isEmpty())
        out.line(verify_left_out_text(report), true);
    const QString summary = verify_summary_text(report, backup);
    QJsonArray parts, left_out;
    for (VerifyPart p : report.parts)
        parts.append(verify_part_word(p));
    for (const QString &name : report.left_out)
        left_out.append(name);
    QJsonObject counts;
    for (VerifyKind k : {VerifyKind::SoftwareDiffers, VerifyKind::FileMissing,
                         VerifyKind::FileExtra, VerifyKind::FileDiffers, VerifyKind::ConfigDiffers})
        counts[verify_kind_word(k)] = report.count(k);
    out.object(QJsonObject{{"type", "verify"},
                           {"identical", report.identical()},
                           {"differences", report.differences.size()},
                           {"counts", counts},
                           {"parts", parts},
                           {"left_out", left_out},
                           {"files_compared", report.files_compared},
                           {"against", backup ? "backup" : "package"}});
    out.line(summary, report.identical());
    return finish(report.identical() ? ExitDone : ExitDifferent, summary);
}
