/*
 * Turns the state of a running DFU stage into a label and a percentage. The leave stage moves no
 * bytes and has its own sentence, so it is answered before a stage name is looked up.
 */
#include "stage_progress.h"

#include "transfer_progress.h"

namespace {

QString stage_name(DfuStage stage)
{
    switch (stage) {
    case DfuStage::Read:
        return "Чтение памяти";
    case DfuStage::Check:
        return "Чтение для проверки";
    case DfuStage::Erase:
        return "Стирание";
    case DfuStage::Write:
        return "Запись";
    case DfuStage::Verify:
        return "Проверка записи";
    case DfuStage::Leave:
        break;
    }
    return QString();
}

} // namespace

QString stage_progress_text(const StageProgress &p)
{
    if (p.stage == DfuStage::Leave)
        return "Выход из режима обновления ПО...";
    const QString bytes = p.total > 0
                              ? QString("%1 из %2").arg(size_text(p.done), size_text(p.total))
                              : size_text(p.done);
    return stage_name(p.stage) + ": " + bytes;
}

int stage_percent(const StageProgress &p)
{
    if (p.total <= 0)
        return -1;
    // Rounded down: 24576 of 28672 bytes gives 85, and 100 appears only when all bytes are done.
    return int(qBound<qint64>(0, p.done * 100 / p.total, 100));
}
