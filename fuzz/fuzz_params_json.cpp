// "params.json" beside a raw image says where the image goes. The first byte says whether it
// came with a package; the rest is the file. What the reader lets through must be read by the
// engine as the same write: an address the engine takes, at that address, with no modifier
// that would make it another thing (none at all from a package; leave only at the start of
// the flash).
#include "dfuse.h"
#include "plan_check.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <string>

// Qt 5.15's JSON parser loses the value of a repeated key when that value is an object or an
// array (a few bytes per damaged file): not ours to report. Whole stacks are needed to see
// where a leak comes from.
extern "C" const char *__lsan_default_suppressions() { return "leak:QJsonDocument::fromJson\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static QTemporaryDir dir;
    const QString path = dir.path() + "/params.json";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char *>(data) + 1, qint64(size - 1));
    file.close();

    const bool from_package = data[0] & 1;
    const ImageParams params = read_image_params(path, from_package);
    if (!params.ok) {
        if (params.reason.isEmpty() || !params.address.isEmpty())
            std::abort();
        return 0;
    }
    if (!params.reason.isEmpty() || params.address.isEmpty())
        std::abort();

    // The worker hands the text to the engine as UTF-8.
    const QByteArray text = params.address.toUtf8();
    struct dfuse_options o;
    if (dfuse_read_options(text.constData(), &o) != 0 || !o.address_present)
        std::abort();
    std::string reason;
    if (dfuse_image_options_refusal(text.constData(), reason) != 0)
        std::abort();
    if (o.unprotect || o.mass_erase || o.will_reset)
        std::abort();
    if (from_package && (o.force || o.leave))
        std::abort();
    if (o.leave && o.address != 0x08000000)
        std::abort();
    // The address the reader judged is the one the engine writes at.
    bool ok = false;
    const qulonglong address = params.address.section(':', 0, 0).toULongLong(&ok, 0);
    if (!ok || address != o.address)
        std::abort();
    return 0;
}
