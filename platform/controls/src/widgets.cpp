/*
 * Gives Qt widgets the events and properties of Visual Basic controls. User input reaches the
 * overridden Qt handlers, which emit KeyDown, Click or LostFocus around the base class's own work,
 * while text changes come out as Change. ComboBox keeps the typed text apart from the list, so
 * changes to the items leave it alone unless Clear is called. The free functions place windows,
 * scale twips and delay the deletion of an unloaded window.
 */
#include "controls/widgets.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <cmath>
#include <limits>

#include "controls/clock.h"
#include "controls/vb_error.h"

namespace vb {

namespace {
// A line edit cuts its text at 32767 characters unless told otherwise; the boxes hold any.
constexpr int kNoLengthLimit = std::numeric_limits<int>::max();
}  // namespace

int KeyCode(int qt_key) {
    switch (qt_key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return vbKeyReturn;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Delete: return 46;
    // Qt's codes for letters, digits and punctuation equal their ASCII values, so they pass
    // through; other keys give 0.
    default: return (qt_key >= 0x20 && qt_key <= 0x7E) ? qt_key : 0;
    }
}

TextBox::TextBox(QWidget* parent) : QLineEdit(parent) {
    setMaxLength(kNoLengthLimit);
    connect(this, &QLineEdit::textChanged, this, &TextBox::Change);
}

void TextBox::setText(const QString& text) {
    // Setting an equal text would still move the cursor and drop the selection.
    if (text != QLineEdit::text()) QLineEdit::setText(text);
}

void TextBox::Append(const QString& text) {
    if (text.isEmpty()) return;
    // Moves to the end and drops the selection, which insert would otherwise replace.
    end(false);
    insert(text);
}

void TextBox::mousePressEvent(QMouseEvent* event) {
    // Qt goes first, so the cursor is already in place when Click is handled.
    QLineEdit::mousePressEvent(event);
    emit Click();
}

void TextBox::keyPressEvent(QKeyEvent* event) {
    // Emitted before Qt handles the key, so a handler still sees the text without it.
    emit KeyDown(KeyCode(event->key()));
    QLineEdit::keyPressEvent(event);
}

void TextBox::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    emit LostFocus();
}

ComboBox::ComboBox(QWidget* parent, bool sorted) : QComboBox(parent), sorted_(sorted) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    lineEdit()->setMaxLength(kNoLengthLimit);
    // Finishing an edit must not pick a matching item: only a choice from the list does.
    disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    // textEdited comes from typing and not from a set text, which is why setText emits Change
    // itself.
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] {
        if (!choosing_) emit Change();
    });
    // activated comes only from the user's choice; setListIndex has to emit its own Click.
    connect(this, &QComboBox::activated, this, [this] { emit Click(); });
}

void ComboBox::setText(const QString& text) {
    if (text == currentText()) return;
    lineEdit()->setText(text);
    emit Change();
}

void ComboBox::AddItem(const QString& item) {
    const QString text = currentText();
    const int index = currentIndex();
    int pos = count();
    if (sorted_) {
        pos = 0;
        // Skips equal items too, so a new one lands after them. This needs a list already in
        // order: "b" goes to place 1 between "a" and "c".
        while (pos < count() && QString::compare(itemText(pos), item, Qt::CaseInsensitive) <= 0)
            ++pos;
    }
    QSignalBlocker block(this);
    insertItem(pos, item);
    // Qt selects the first item put into an empty list; this undoes it, and the next line restores
    // the text that was lost on the way.
    if (index == -1 && currentIndex() != -1) setCurrentIndex(-1);
    if (lineEdit()->text() != text) lineEdit()->setText(text);
}

void ComboBox::RemoveItem(int index) {
    if (index < 0 || index >= count()) RaiseError(kErrInvalidProperty);
    const QString text = currentText();
    QSignalBlocker block(this);
    removeItem(index);
    // Removing the current item changes the edit text, so what was there is put back.
    if (lineEdit()->text() != text) lineEdit()->setText(text);
}

void ComboBox::Clear() {
    QSignalBlocker block(this);
    clear();
    lineEdit()->clear();
}

void ComboBox::ClearItems() {
    const QString text = currentText();
    QSignalBlocker block(this);
    clear();
    lineEdit()->setText(text);
}

void ComboBox::setListIndex(int index) {
    // Checked before choosing_ is set, so a raised error cannot leave the flag on. An index of -1
    // means no choice.
    if (index < -1 || index >= count()) RaiseError(kErrInvalidProperty);
    choosing_ = true;
    setCurrentIndex(index);
    // Needed even when the index is already current: setCurrentIndex then does nothing, and text
    // typed since would stay.
    if (index >= 0) lineEdit()->setText(itemText(index));
    choosing_ = false;
    if (index >= 0) emit Click();
}

// The box, not its line edit, has the focus: a key press reaches the line edit only through
// this handler, which calls it directly (past any event filter on it).
void ComboBox::keyPressEvent(QKeyEvent* event) {
    emit KeyDown(KeyCode(event->key()));
    QComboBox::keyPressEvent(event);
}

CheckBox::CheckBox(const QString& caption, QWidget* parent) : QCheckBox(caption, parent) {
    // toggled also fires when code changes the check mark, so Click does too.
    connect(this, &QCheckBox::toggled, this, &CheckBox::Click);
}

Shape::Shape(uint32_t fill_color, QWidget* parent) : QWidget(parent), fill_color_(fill_color) {
    setFixedSize(sizeHint());
}

void Shape::setFillColor(uint32_t color) {
    if (color == fill_color_) return;
    fill_color_ = color;
    update();
}

void Shape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Red is in the lowest byte and blue in the third: 0x0000FF is pure red.
    p.setBrush(QColor(fill_color_ & 0xFF, (fill_color_ >> 8) & 0xFF, (fill_color_ >> 16) & 0xFF));
    p.drawEllipse(rect().adjusted(1, 1, -1, -1));
}

void MoveFrame(QWidget& window, QPoint frame_at, const QWidget& like) {
    // move() places the frame, but a window not yet shown has no known frame, so the borders of
    // `like` are used instead.
    if (window.isVisible()) {
        window.move(frame_at);
        return;
    }
    if (!window.testAttribute(Qt::WA_Resized)) window.adjustSize();
    // With the frame of `like` at (100, 100) and its contents at (104, 126), the inset is (4, 26);
    // a frame wanted at (10, 10) puts the contents at (14, 36).
    const QPoint inset = like.geometry().topLeft() - like.frameGeometry().topLeft();
    window.setGeometry(QRect(frame_at + inset, window.size()));
}

int TwipsToPixels(int twips, const QFont& font) {
    // The 52 letters span 297 pixels in the design font (8-point sans serif at 96 dpi).
    static const QString kLetters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    constexpr double kDesignLettersWidth = 297.0;
    const double scale = QFontMetricsF(font).horizontalAdvance(kLetters) / kDesignLettersWidth;
    // 15 twips make a pixel at 96 dpi: 1500 twips are 100 pixels in the design font and 200 in one
    // twice as wide.
    return static_cast<int>(std::lround(twips / 15.0 * scale));
}

void CommonDialog::show(bool save) {
    FileName = ui().file_dialog(owner_, {save, Filter, FileName, InitDir, ConfirmOverwrite});
}

void Unload(QWidget* window) {
    if (!window) return;
    window->hide();
    // The window disappears at once but is deleted later, when the nested waits are over. The
    // QPointer turns null if something else deletes it first.
    NestedWaits::when_unwound([w = QPointer<QWidget>(window)] {
        if (w) w->deleteLater();
    });
}

}  // namespace vb
