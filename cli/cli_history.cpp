// tovra-fwu history: the runs of the window and of the tool on this computer, for one device or
// all, and the printable record of one of them. It reads the data folder only: no device, no
// settings, no USB.
#include "cli_history.h"

#include "cli_answerer.h"
#include "data_paths.h"
#include "report_pdf.h"
#include "service_history.h"
#include "service_report.h"

#include <QJsonObject>

#include <cstdio>
#include <cstring>

namespace {

// Messages go to stderr, so they don't mix with the records that the text listing prints to
// stdout.
void error_line(const QString &text)
{
    std::fprintf(stderr, "tovra-fwu: %s\n", text.toUtf8().constData());
}

} // namespace

// Looks at the raw arguments, so it needs neither a Qt application object nor a finished parse.
// The two words may stand anywhere and in either order, and --out is not examined: the answer is
// also true for an HTML report or a line that parse_cli refuses.
bool history_needs_gui(int argc, char **argv)
{
    bool history = false, report = false;
    for (int i = 1; i < argc; ++i) {
        history = history || std::strcmp(argv[i], "history") == 0;
        // Both spellings count, "--report ИД" and "--report=ИД"; 9 is the length of "--report=".
        report = report || std::strcmp(argv[i], "--report") == 0 ||
                 std::strncmp(argv[i], "--report=", 9) == 0;
    }
    return history && report;
}

int run_history_command(const CliOptions &o)
{
    CliOutput out(o.json);
    const QString path = history_file_in(app_data_path());
    const HistoryRead read = read_history(path);
    if (!read.error.isEmpty()) {
        error_line("журнал работ не прочитан: " + read.error);
        return ExitFailed;
    }
    // Said beside the records, never in their place: a script reads the records on.
    for (const QString &note : read.notes) {
        // With --json a note is an object of its own type, so a script can tell it from a record.
        if (o.json)
            out.object({{"type", "note"}, {"text", note}});
        else
            error_line(note);
    }
    if (!o.report.isEmpty()) {
        // An empty object stands for an id that is not in the history.
        const QJsonObject record = history_record(read.records, o.report);
        if (record.isEmpty()) {
            error_line(QString("запись %1 в журнале работ не найдена (список: tovra-fwu history)")
                           .arg(o.report));
            return ExitFailed;
        }
        const QString html = service_report_html(record);
        QString error;
        // For this command out_dir holds a file name, not a folder, and parse_cli has made sure it
        // is set. The ending is compared without regard to case, so "a.PDF" is a PDF; any other
        // name gets HTML.
        const bool pdf = o.out_dir.endsWith(".pdf", Qt::CaseInsensitive);
        const bool written = pdf ? write_report_pdf(html, o.out_dir, "Протокол работ", &error)
                                 : write_report_html(html, o.out_dir, &error);
        if (!written) {
            error_line("протокол работ не записан: " + error);
            return ExitFailed;
        }
        if (o.json)
            out.object({{"type", "result"}, {"status", ExitDone}, {"text", o.out_dir}});
        else
            std::printf("Протокол работ записан: %s\n", o.out_dir.toUtf8().constData());
        return ExitDone;
    }
    // parse_cli lets at most one of device and host through to this point.
    const QList<QJsonObject> records = history_filtered(read.records, o.device, o.host);
    for (const QJsonObject &r : records) {
        if (o.json) {
            // A copy, because the record is const; its "type" is set so that readers can separate
            // records from notes and the closing result.
            QJsonObject line = r;
            line["type"] = "record";
            out.object(line);
            continue;
        }
        // The id comes first because it is what --report expects.
        const QString text = QStringList{r["id"].toString(), history_date(r), history_device(r),
                                         history_what(r), history_versions(r), history_result(r)}
                                 .join(" | ");
        std::printf("%s\n", text.toUtf8().constData());
    }
    // With --json the result object closes the list even when the count is 0. In text mode only an
    // empty list gets a message, which tells an empty history from a filter that matched nothing;
    // both still end with ExitDone.
    if (o.json)
        out.object({{"type", "result"}, {"status", ExitDone}, {"text", QString()},
                    {"count", records.size()}});
    else if (records.isEmpty())
        std::printf("%s\n", read.records.isEmpty() ? "Журнал работ пуст."
                                                   : "Записей для этого устройства нет.");
    return ExitDone;
}
