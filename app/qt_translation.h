#pragma once

#include <QString>

class QCoreApplication;

// Qt's own texts (file dialog, standard buttons) in Russian, like the rest of the window.
// Loads Debian's qtbase_ru from Qt's translations folder; call before the first window.
// Returns the file it loaded, or an empty text when none could be loaded.
QString install_qt_translation(QCoreApplication &app);
