#pragma once

#include <QString>
#include <QtGlobal>

// How far an FTP session has come with its files. An upload knows its totals from the local
// tree before it begins; a download learns them from the device's listings as it goes, and
// they are final only once every folder has been listed.
struct TransferProgress
{
    bool upload = false;
    int files_done = 0;
    int files_total = 0; // known so far
    qint64 bytes_done = 0;
    qint64 bytes_total = 0; // known so far
    bool totals_final = false;
    bool over = false; // the session has ended: nothing more to show
};

// "Файлы: 12 из 500, 3,4 МБ из 20,0 МБ"; while the totals are not final, what has been found
// so far, said as such ("Файлы: 12 из 40 найденных пока, ...").
QString transfer_progress_text(const TransferProgress &p);
// Per cent of the bytes (of the files when there are no bytes), -1 while the totals are not
// final: no share of a whole that is not known yet.
int transfer_percent(const TransferProgress &p);
// A size as the user reads it: "17 байт", "3,4 КБ", "20,0 МБ", "1,2 ГБ".
QString size_text(qint64 bytes);
