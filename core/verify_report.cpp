/*
 * Compares what a device holds with what a package or backup says it should hold, and words the
 * result in Russian. Flash images are checked span by span, and differing bytes are widened to
 * whole flash pages where the page layout is known. File trees are matched by relative path, with
 * separate treatment for ignored names, device settings and configuration files. Both comparisons
 * yield VerifyDifference records, which the text functions at the end turn into sentences; what
 * was skipped is listed in the report, so that a clean result does not hide it.
 */
#include "verify_report.h"

#include "config_merge.h"
#include "package_layout.h"

#include "dfuse_mem.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <algorithm>
#include <cstring>

int VerifyReport::count(VerifyKind kind) const
{
    int n = 0;
    for (const VerifyDifference &d : differences)
        n += d.kind == kind ? 1 : 0;
    return n;
}

// Lists every page of the layout by ascending start address, which the binary search in
// page_at_or_after() depends on. An empty layout gives no pages, and differences are then reported
// as runs of bytes.
QVector<FlashPage> flash_pages(const QString &layout)
{
    QVector<FlashPage> pages;
    if (layout.isEmpty())
        return pages;
    const QByteArray text = layout.toLatin1();
    struct mem_segment *list = parse_memory_layout(text.constData());
    for (struct mem_segment *s = list; s; s = s->next) {
        // A page size of zero would keep the loop below from ever moving on.
        if (s->page_size <= 0)
            continue;
        // The segment's end is its last address, hence "<=". A segment from 0x08000000 to
        // 0x08003FFF with pages of 0x800 bytes gives 8 pages. The 64-bit counter cannot wrap to 0
        // when a segment reaches the top of the 32-bit range.
        for (uint64_t at = s->start; at <= s->end; at += uint32_t(s->page_size))
            pages.push_back({uint32_t(at), uint32_t(s->page_size)});
    }
    free_segment_list(list);
    std::sort(pages.begin(), pages.end(),
              [](const FlashPage &a, const FlashPage &b) { return a.start < b.start; });
    return pages;
}

namespace {

// The page holding the address, or the first one after it (pages.size() when none).
int page_at_or_after(const QVector<FlashPage> &pages, uint32_t address)
{
    // Finds the first page that starts after the address; only the page before it can hold the
    // address. With pages of 0x800 bytes at 0x1000 and 0x2000, address 0x1200 gives index 0, while
    // 0x1900 lies in the gap and gives index 1.
    const auto it = std::upper_bound(pages.begin(), pages.end(), address,
                                     [](uint32_t a, const FlashPage &p) { return a < p.start; });
    if (it != pages.begin()) {
        const FlashPage &before = *(it - 1);
        if (uint64_t(address) < uint64_t(before.start) + before.size)
            return int(it - pages.begin()) - 1;
    }
    return int(it - pages.begin());
}

// Whether the expected bytes [from, to) of the span stand in the flash; bytes past the end of
// what was read differ.
bool span_bytes_equal(const ExpectedImage::Span &span, uint64_t from, uint64_t to,
                      const ActualFlash &flash)
{
    // The caller keeps [from, to) inside the span, as only the bounds of the flash are checked
    // here. Bytes before the start of what was read count as different too.
    const uint64_t base = flash.base;
    if (from < base)
        return false;
    const uint64_t read_end = base + uint64_t(flash.bytes.size());
    if (to > read_end)
        return false;
    return std::memcmp(span.bytes.constData() + (from - span.address),
                       flash.bytes.constData() + (from - base), size_t(to - from)) == 0;
}

void add_range(QVector<FlashRange> *ranges, FlashRange r)
{
    // Joins a range to the last one when they touch and are of the same kind, pages or bare bytes.
    // The pages 0x1000-0x1800 and 0x1800-0x2000 (ends exclusive) become one range of 2 pages. Only
    // the last range is looked at, so ranges must come in ascending order.
    if (!ranges->isEmpty() && ranges->last().end == r.start &&
        (ranges->last().pages > 0) == (r.pages > 0)) {
        ranges->last().end = r.end;
        ranges->last().pages += r.pages;
        return;
    }
    ranges->push_back(r);
}

void span_ranges(const ExpectedImage::Span &span, const ActualFlash &flash,
                 const QVector<FlashPage> &pages, QVector<FlashRange> *ranges)
{
    // Computed in 64 bits, so that a span ending at the very top of the address space does not end
    // at 0.
    const uint64_t end = uint64_t(span.address) + uint64_t(span.bytes.size());
    uint64_t at = span.address;
    while (at < end) {
        const int i = page_at_or_after(pages, uint32_t(at));
        // The search may also return the next page after a gap; the start address tells the two
        // cases apart.
        const bool in_page = i < pages.size() && pages[i].start <= at;
        if (in_page) {
            const uint64_t page_end = uint64_t(pages[i].start) + pages[i].size;
            const uint64_t to = std::min(end, page_end);
            // One differing byte names the whole page, even where the span covers only part of it.
            // Page bytes outside the span are not compared.
            if (!span_bytes_equal(span, at, to, flash))
                add_range(ranges, {pages[i].start, uint32_t(page_end), 1});
            // Each pass moves forward: the address lies before the end of its page here, and
            // before the start of the next page in the gap case below.
            at = to;
            continue;
        }
        // No page known here: the bytes that differ, run by run.
        const uint64_t to = i < pages.size() ? std::min(end, uint64_t(pages[i].start)) : end;
        // Skips equal bytes, then gathers differing ones up to the next equal byte. If 0x10 to
        // 0x13 differ in a gap, the range is 0x10-0x14 with 0 pages, which marks it as counted in
        // bytes.
        uint64_t run = at;
        while (run < to) {
            while (run < to && span_bytes_equal(span, run, run + 1, flash))
                ++run;
            uint64_t stop = run;
            while (stop < to && !span_bytes_equal(span, stop, stop + 1, flash))
                ++stop;
            if (stop > run)
                add_range(ranges, {uint32_t(run), uint32_t(stop), 0});
            run = stop;
        }
        at = to;
    }
}

} // namespace

QList<VerifyDifference> compare_flash(const QList<ExpectedImage> &images, const ActualFlash &flash,
                                      const QVector<FlashPage> &pages)
{
    QList<VerifyDifference> out;
    for (const ExpectedImage &image : images) {
        // Sorted in a copy, because the merging below needs spans by ascending address and the
        // caller's images stay as they are.
        QList<ExpectedImage::Span> spans = image.spans;
        std::sort(spans.begin(), spans.end(),
                  [](const ExpectedImage::Span &a, const ExpectedImage::Span &b) {
                      return a.address < b.address;
                  });
        QVector<FlashRange> ranges;
        qint64 size = 0;
        for (const ExpectedImage::Span &span : spans) {
            size += span.bytes.size();
            // Ranges are gathered for each span on its own first, so that an overlap with the
            // previous span's last page can be seen before they are merged.
            QVector<FlashRange> own;
            span_ranges(span, flash, pages, &own);
            for (const FlashRange &r : own) {
                // Two spans in one page: that page is named once.
                if (!ranges.isEmpty() && r.start < ranges.last().end) {
                    if (r.end > ranges.last().end)
                        add_range(&ranges, {ranges.last().end, r.end, r.pages > 0 ? 1 : 0});
                    continue;
                }
                add_range(&ranges, r);
            }
        }
        // An image whose spans all match leaves no record; one that differs leaves a single record
        // with all its ranges.
        if (ranges.isEmpty())
            continue;
        VerifyDifference d;
        d.kind = VerifyKind::SoftwareDiffers;
        d.part = image.part;
        d.path = image.name;
        // The size of the whole image over its spans, not of the bytes that differ.
        d.expected_size = size;
        d.ranges = ranges;
        d.expected_version = image.version;
        d.actual_version = image.part == VerifyPart::Application ? flash.application_version
                                                                 : flash.system_version;
        out << d;
    }
    return out;
}

namespace {

// Files below a folder by their path relative to it ("www/css/main.css"), folders left out.
QMap<QString, QString> files_below(const QString &root)
{
    QMap<QString, QString> files;
    // A root that is empty or no folder gives an empty map, so each file of the other side then
    // counts as present there only.
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return files;
    const QDir base(root);
    // Hidden files are listed too. Without the FollowSymlinks flag the iterator does not go into
    // linked folders.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(base.relativeFilePath(path), path);
    }
    return files;
}

bool same_contents(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    // A file that cannot be read counts as different, so a read failure is not taken for a match.
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    // Sizes are cheap to compare and settle many cases before any content is read; two empty files
    // pass the loop untouched and are equal.
    if (fa.size() != fb.size())
        return false;
    constexpr qint64 chunk = 1 << 16;
    while (!fa.atEnd()) {
        const QByteArray x = fa.read(chunk);
        if (x != fb.read(chunk))
            return false;
    }
    return fb.atEnd();
}

qint64 size_of(const QString &path)
{
    return QFileInfo(path).size();
}

// The first component of the path that is an ignored name ("events"), or empty.
QString ignored_component(const QString &path, const QStringList &ignored)
{
    // Whole components are matched, so "events" does not hit "events2". The result is the path up
    // to the match: "www/events/a.log" gives "www/events/", while a file "www/events" is returned
    // without the final slash.
    const QStringList parts = path.split('/');
    for (int i = 0; i < parts.size(); ++i)
        if (ignored.contains(parts[i]))
            return parts.mid(0, i + 1).join('/') + (i + 1 < parts.size() ? "/" : "");
    return QString();
}

void note_left_out(VerifyReport *report, const QString &what)
{
    // Many files may share one ignored folder, which is to be named once.
    if (!what.isEmpty() && !report->left_out.contains(what))
        report->left_out << what;
}

void compare_file(const QString &path, const QString &expected, const QString &actual,
                  VerifyPart part, VerifyReport *report)
{
    // An empty path means that the file is absent on that side; the callers get it from
    // QMap::value() for a missing key. Only files present on both sides add to files_compared, and
    // equal ones leave no record.
    VerifyDifference d;
    d.part = part;
    d.path = path;
    if (actual.isEmpty()) {
        d.kind = VerifyKind::FileMissing;
        d.expected_size = size_of(expected);
    } else if (expected.isEmpty()) {
        d.kind = VerifyKind::FileExtra;
        d.actual_size = size_of(actual);
    } else {
        ++report->files_compared;
        if (same_contents(expected, actual))
            return;
        d.kind = VerifyKind::FileDiffers;
        d.expected_size = size_of(expected);
        d.actual_size = size_of(actual);
    }
    report->differences << d;
}

} // namespace

void compare_trees(const TreeComparison &trees, VerifyReport *report)
{
    // The report is added to, not reset, so flash differences already in it remain.
    const QMap<QString, QString> expected = files_below(trees.expected_root);
    const QMap<QString, QString> actual = files_below(trees.actual_root);
    const QStringList settings_names = PackageLayout::settingsFiles();
    const QString settings_folder = QString(PackageLayout::SettingsFolder) + "/";
    // The configuration files the package carries directly in its root are compared by lines.
    QStringList cfg;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        if (!it.key().contains('/') && it.key().endsWith(".cfg", Qt::CaseInsensitive))
            cfg << it.key();

    // Which side a path is compared on, or why it is not.
    auto web_path = [&](const QString &path) {
        // The order of the tests counts: an ignored name wins over the settings rules. Besides
        // answering, this notes what is left out in the report.
        const QString ignored = ignored_component(path, trees.ignored);
        if (!ignored.isEmpty()) {
            note_left_out(report, ignored);
            return false;
        }
        if (path.startsWith(settings_folder)) {
            // The package's settings folder stands for the device's settings (compared below);
            // the device's own is where new settings wait for their take-over.
            const bool package_settings = trees.settings && expected.contains(path) &&
                                          settings_names.contains(path.mid(settings_folder.size()));
            // A settings file of the package that is compared further down is not listed as left
            // out, unless the device has a file at the same path in its own settings folder, since
            // that one is not compared.
            if (!package_settings || actual.contains(path))
                note_left_out(report, settings_folder);
            return false;
        }
        // Goes by the last component, so a settings name is kept out of the web part in whatever
        // folder it lies.
        if (settings_names.contains(path.section('/', -1))) {
            if (!trees.settings)
                note_left_out(report, path);
            return false;
        }
        // Holds only names from the package root, so a ".cfg" that exists on the device alone is
        // still reported as an extra file.
        return !cfg.contains(path);
    };

    if (trees.web) {
        // The union of both sides, so that missing and extra files turn up in one pass, in a fixed
        // order.
        QStringList paths = expected.keys() + actual.keys();
        paths.removeDuplicates();
        std::sort(paths.begin(), paths.end());
        for (const QString &path : paths) {
            if (!web_path(path))
                continue;
            compare_file(path, expected.value(path), actual.value(path), VerifyPart::Web, report);
        }
        for (const QString &name : cfg) {
            const QString device = actual.value(name);
            if (device.isEmpty()) {
                compare_file(name, expected.value(name), QString(), VerifyPart::Web, report);
                continue;
            }
            ++report->files_compared;
            // An empty text counts as a match here; the bytes are not compared as they are for
            // other files.
            const QString lines = config_file_differences(expected.value(name), device);
            if (lines.isEmpty())
                continue;
            VerifyDifference d;
            d.kind = VerifyKind::ConfigDiffers;
            d.part = VerifyPart::Web;
            d.path = name;
            d.expected_size = size_of(expected.value(name));
            d.actual_size = size_of(device);
            d.lines = lines;
            report->differences << d;
        }
    }

    if (trees.settings) {
        // Settings are compared only if the package brings at least one of them. Otherwise each
        // settings file of the device would be reported as extra.
        bool any = false;
        for (const QString &name : settings_names)
            any = any || expected.contains(settings_folder + name);
        if (any)
            for (const QString &name : settings_names)
                if (expected.contains(settings_folder + name) || actual.contains(name))
                    compare_file(name, expected.value(settings_folder + name), actual.value(name),
                                 VerifyPart::Settings, report);
    }
    // Entries were noted in the order of discovery; sorting gives the message a fixed order.
    std::sort(report->left_out.begin(), report->left_out.end());
}

QString verify_part_word(VerifyPart part)
{
    switch (part) {
    case VerifyPart::System:
        return "system";
    case VerifyPart::Application:
        return "app";
    case VerifyPart::Web:
        return "web";
    case VerifyPart::Settings:
        return "settings";
    }
    return QString();
}

QString verify_kind_word(VerifyKind kind)
{
    switch (kind) {
    case VerifyKind::SoftwareDiffers:
        return "software";
    case VerifyKind::FileMissing:
        return "file_missing";
    case VerifyKind::FileExtra:
        return "file_extra";
    case VerifyKind::FileDiffers:
        return "file_differs";
    case VerifyKind::ConfigDiffers:
        return "config_differs";
    }
    return QString();
}

QString verify_part_title(VerifyPart part)
{
    switch (part) {
    case VerifyPart::System:
        return "Системное ПО";
    case VerifyPart::Application:
        return "Прикладное ПО";
    case VerifyPart::Web:
        return "Web интерфейс";
    case VerifyPart::Settings:
        return "Настройки устройства";
    }
    return QString();
}

namespace {

QString hex(uint32_t v)
{
    // The prefix is added after the digits are put in upper case, so 0x800c000 is shown as
    // "0x0800C000" with a small "x".
    return "0x" + QString("%1").arg(v, 8, 16, QChar('0')).toUpper();
}

QString range_text(const FlashRange &r)
{
    // The end is exclusive inside and shown as the last address: 0x08000000 to 0x08001000 with 2
    // pages reads "0x08000000-0x08000FFF (страниц: 2)".
    const QString span = QString("%1-%2").arg(hex(r.start), hex(r.end - 1));
    return r.pages > 0 ? QString("%1 (страниц: %2)").arg(span).arg(r.pages)
                       : QString("%1 (байт: %2)").arg(span).arg(r.end - r.start);
}

} // namespace

QString verify_left_out_text(const VerifyReport &report)
{
    if (report.left_out.isEmpty())
        return QString();
    return QString("Не сравнивались (исключены из сравнения): %1.").arg(report.left_out.join(", "));
}

QString verify_summary_text(const VerifyReport &report, bool backup)
{
    // The number counts records, so a differing image is one difference however many ranges it
    // has.
    return report.identical() ? QString("Устройство совпадает %1: различий нет.")
                                    .arg(backup ? "с резервной копией" : "с пакетом")
                              : QString("Устройство отличается %1: различий %2.")
                                    .arg(backup ? "от резервной копии" : "от пакета")
                                    .arg(report.differences.size());
}

QString verify_difference_text(const VerifyDifference &d, const QString &expected_name)
{
    switch (d.kind) {
    case VerifyKind::SoftwareDiffers: {
        QStringList ranges;
        for (const FlashRange &r : d.ranges)
            ranges << range_text(r);
        // All values go in through one arg() call, which fills the places in a single pass: a "%1"
        // inside a file name is not taken for a place to fill.
        QString text = QString("%1 (%2) отличается от записанного на устройстве: %3.")
                           .arg(verify_part_title(d.part), d.path, ranges.join(", "));
        text +=
            QString(" Версия %1: %2, на устройстве: %3.")
                .arg(expected_name,
                     d.expected_version.isEmpty() ? QString("нет сведений") : d.expected_version,
                     d.actual_version.isEmpty() ? QString("нет сведений") : d.actual_version);
        return text;
    }
    case VerifyKind::FileMissing:
        return QString("Файл %1 отсутствует на устройстве (%2: %3 байт).")
            .arg(d.path, expected_name)
            .arg(d.expected_size);
    case VerifyKind::FileExtra:
        return QString("Файл %1 есть только на устройстве (%2 байт).")
            .arg(d.path)
            .arg(d.actual_size);
    case VerifyKind::FileDiffers:
        return QString("Файл %1 отличается: %2 %3 байт, на устройстве %4 байт.")
            .arg(d.path, expected_name)
            .arg(d.expected_size)
            .arg(d.actual_size);
    case VerifyKind::ConfigDiffers:
        // The single arg() call matters here as well, as the lines come from configuration files
        // and may hold a percent sign with a digit.
        return QString("Файл настройки %1 отличается от файла на устройстве:\n%2")
            .arg(d.path, d.lines);
    }
    return QString();
}
