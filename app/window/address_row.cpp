/*
 * Makes the address field wide enough for a full address in the current font and style, and
 * restricts what can be typed into it. The width is measured from the widget itself, so geometry,
 * font and style must be settled before fit_address_field is called.
 */
#include "address_row.h"

#include "address_validator.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QRegExp>
#include <QRegExpValidator>
#include <QStyle>
#include <QStringList>
#include <QStyleOptionFrame>

#include <algorithm>

namespace {

// What QLineEdit keeps free on each side of its text inside the style's contents rectangle.
constexpr int line_edit_margin = 2;

// Whole texts, not single characters: glyph advances are fractions of a pixel.
int widest_address_width(const QFontMetrics &fm)
{
    int widest = 0;
    for (char c = '0'; c <= '9'; ++c) {
        const QString group(3, QLatin1Char(c));
        widest = std::max(widest, fm.horizontalAdvance(QStringList({group, group, group, group}).join('.')));
    }
    return widest;
}

// Frame and padding the style puts around the text of this field.
int style_chrome(QLineEdit *field)
{
    QStyleOptionFrame opt;
    opt.initFrom(field);
    // Asks the style how much of a 1000-pixel field is left for contents; an answer of 994 means 6
    // pixels of frame and padding.
    const int probe = 1000;
    opt.rect = QRect(0, 0, probe, field->height());
    opt.lineWidth = field->hasFrame()
                        ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, field)
                        : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    const QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &opt, field);
    return probe - contents.width();
}

} // namespace

void fit_address_field(QLineEdit *field, QWidget *on_its_left)
{
    const QMargins margins = field->textMargins();
    const int cursor = field->style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, field);
    const int needed = widest_address_width(field->fontMetrics()) + style_chrome(field) +
                       margins.left() + margins.right() + 2 * line_edit_margin + cursor + 1;
    if (needed <= field->width())
        return;
    QRect g = field->geometry();
    // QRect::right() is the last pixel inside, hence the + 1. A field at x 300 and 100 wide has
    // right() 399; needing 120, it starts at 280 and still ends at 399.
    g.setLeft(g.right() + 1 - needed);
    field->setGeometry(g);
    QRect left = on_its_left->geometry();
    // Ends the neighbour at least one pixel short of the field: with the field at 280 its last
    // pixel is at most 278. A neighbour already ending earlier keeps its edge.
    left.setRight(std::min(left.right(), g.left() - 2));
    on_its_left->setGeometry(left);
}

void install_address_validator(QLineEdit *edit)
{
    edit->setInputMask("000.000.000.000");
    // The edit is the validator's parent and deletes it.
    edit->setValidator(
        new QRegExpValidator(QRegExp(address_pattern(), Qt::CaseSensitive, QRegExp::RegExp), edit));
    edit->setCursorPosition(0);
}
