// The backup's archive writer alone in a process of its own: `bench_archive_pack FOLDER ZIP`
// archives the folder as a backup does. bench_archive times it against `zip -r`, process
// against process; it loads only the libraries it uses.
#include "backup_archive.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_archive_pack FOLDER ZIP\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    return create_zip_archive(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                              [](const QString &msg, bool success) {
                                  if (!success)
                                      std::fprintf(stderr, "%s\n", qPrintable(msg));
                              })
               ? 0
               : 1;
}
