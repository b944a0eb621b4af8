#pragma once

#include <QString>
#include <QtGlobal>

// A stage of a DFU command as it goes: the device's memory read, the check's read before a
// write, the erase, the write, its read-back, the leave of the boot loader.
enum class DfuStage
{
    Read,
    Check,
    Erase,
    Write,
    Verify,
    Leave,
};

struct StageProgress
{
    DfuStage stage = DfuStage::Read;
    qint64 done = 0;  // bytes
    qint64 total = 0; // bytes, 0 when not known (the leave moves none)
};

// "Запись: 24,0 КБ из 28,0 КБ", short enough for the window's label; "Выход из режима
// обновления ПО..." for the leave.
QString stage_progress_text(const StageProgress &p);
// Per cent of the bytes, -1 when the total is not known.
int stage_percent(const StageProgress &p);
