#pragma once

// The planner's tests: package trees, the backup jobs every plan starts with, and a package
// folder made afresh for each case.

#include "job_planner.h"
#include "package_fixture.h"

#include <QDir>
#include <QMetaType>
#include <QStringList>
#include <QTemporaryDir>

Q_DECLARE_METATYPE(JobList)

namespace planner_fixture {

using package_fixture::make_tree;

const QStringList firmware_only = {
    "firmware/system_app/system.dfu",      "firmware/user_app/app.dfu",
    "firmware/system_app_erase/erase.dfu", "firmware/settings_erase/erase.dfu",
    "firmware/user_app_erase/erase.dfu",   "firmware/user_app_erase/www/index.html",
};
const QStringList resources_without_boards = {
    "resources/www/index.html", "resources/www/eds_json.js.gz",   "resources/www/sub.cfg",
    "resources/elements.json",  "resources/upload/settings1.bin", "resources/a.cfg",
    "resources/b.cfg",
};
const QStringList boards = {"resources/boards/board1.json"};

const QString temp = "/data/temp/";
// The download folder is "%1/download/" of the temp folder, hence the doubled slashes.
const QString download_dfu_folder = "/data/temp//download//firmware/system_app/";

inline JobList backup_with_ftp()
{
    return {{"download_ftp_dir", ""},
            {"save_settings", ""},
            {"download_dfu", download_dfu_folder},
            {"zip_backup", ""}};
}

inline JobList backup_without_ftp()
{
    return {{"download_dfu", download_dfu_folder}, {"zip_backup", ""}};
}

// Stands for the download/merge pairs of the package's configuration files, in listing order.
const Job cfg_pairs{"<cfg pairs>", ""};

inline QString show(const JobList &jobs)
{
    QStringList lines;
    for (const Job &j : jobs)
        lines << j.first + " " + j.second;
    return lines.join('\n');
}

struct PackageFolder
{
    QTemporaryDir dir;

    QString fresh_package(const QStringList &entries)
    {
        const QString root = dir.path() + "/package/";
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        if (!make_tree(root, entries))
            return QString();
        return root;
    }
};

} // namespace planner_fixture
