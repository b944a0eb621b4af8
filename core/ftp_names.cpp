#include "ftp_names.h"

#include <QTextCodec>

namespace {
QTextCodec *cp1251()
{
    static QTextCodec *const codec = QTextCodec::codecForName("CP1251");
    return codec;
}
} // namespace

QString to_device_name(const QString &name)
{
    // The letter я (U+044F) becomes byte 0xFF and travels as U+00FF.
    return QString::fromLatin1(cp1251()->fromUnicode(name));
}

QString from_device_name(const QString &listed)
{
    return cp1251()->toUnicode(listed.toLatin1());
}

bool fits_device_codepage(const QString &name)
{
    QTextCodec::ConverterState state;
    const QByteArray bytes = cp1251()->fromUnicode(name.constData(), name.size(), &state);
    return state.invalidChars == 0 && cp1251()->toUnicode(bytes) == name;
}

QString listed_name_problem(const QString &listed)
{
    if (listed.isEmpty())
        return QStringLiteral("empty");
    for (const QChar ch : listed) {
        // from_device_name narrows to Latin-1, which cannot hold a character above 0xFF.
        if (ch.unicode() > 0xff)
            return QStringLiteral("not a byte");
        if (ch == QLatin1Char('\r') || ch == QLatin1Char('\n') || ch == QChar(0))
            return QStringLiteral("line break or NUL");
        if (ch == QLatin1Char('/') || ch == QLatin1Char('\\'))
            return QStringLiteral("path separator");
    }
    if (listed == QLatin1String(".") || listed == QLatin1String(".."))
        return QStringLiteral("dot name");
    // A byte CP1251 has no character for would come back as another name.
    if (to_device_name(from_device_name(listed)) != listed)
        return QStringLiteral("not CP1251");
    return QString();
}

QString printable(QString name)
{
    name.replace('\r', "\\r").replace('\n', "\\n").replace(QChar(0), "\\0");
    return name;
}

QString shown_text(QString text)
{
    constexpr int kMaxShown = 200;
    for (QChar &c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    text = text.simplified();
    if (text.size() > kMaxShown)
        text = text.left(kMaxShown) + QString::fromUtf8("…");
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}
