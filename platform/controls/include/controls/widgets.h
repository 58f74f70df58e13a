// Widgets with the events the programs rely on: a change made by code raises the same
// event as one made by the operator, where the original toolkit did so.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "controls/flex_grid.h"
#include "controls/ui_seams.h"

namespace vb {

// Key code of Enter, as key handlers receive it.
inline constexpr int vbKeyReturn = 13;

// Maps a toolkit key to the key codes handlers expect (Enter is 13, letters their capital).
int KeyCode(int qt_key);

// Text box: Change on every change of its text, by typing or by code; Click, KeyDown and
// LostFocus as the operator causes them.
class TextBox : public QLineEdit {
    Q_OBJECT
public:
    explicit TextBox(QWidget* parent = nullptr);
    QString Text() const { return text(); }
    void setText(const QString& text);  // raises Change when the text differs
    // Adds `text` at the end, the cursor after it; what the box holds is not copied again.
    void Append(const QString& text);

signals:
    void Change();
    void Click();
    void KeyDown(int key_code);
    void LostFocus();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// Editable combo box: Click when an item is chosen (by the operator or by setting
// ListIndex), Change when the edit text changes by typing or by code (not by choosing an
// item). A sorted box inserts added items in order, without regard to letter case. Adding
// items never changes the edit text.
class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr, bool sorted = false);
    QString Text() const { return currentText(); }
    void setText(const QString& text);
    void AddItem(const QString& item);
    void RemoveItem(int index);
    void Clear();       // items and edit text
    void ClearItems();  // items only; the edit text stays
    int ListCount() const { return count(); }
    QString List(int index) const { return itemText(index); }
    int ListIndex() const { return currentIndex(); }
    void setListIndex(int index);

signals:
    void Change();
    void Click();
    void KeyDown(int key_code);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool sorted_;
    bool choosing_ = false;
};

// Check box: Click whenever its value changes, by the operator or by code.
class CheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit CheckBox(const QString& caption, QWidget* parent = nullptr);
    int Value() const { return isChecked() ? 1 : 0; }
    void setValue(int value) { setChecked(value != 0); }

signals:
    void Click();
};

// A filled circle (indicator light); colours in the toolkit's &HBBGGRR form.
class Shape : public QWidget {
    Q_OBJECT
public:
    explicit Shape(uint32_t fill_color, QWidget* parent = nullptr);
    uint32_t FillColor() const { return fill_color_; }
    void setFillColor(uint32_t color);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    uint32_t fill_color_;
};

// Tab control: Tab is the index of the tab on show.
class SSTab : public QTabWidget {
    Q_OBJECT
public:
    explicit SSTab(QWidget* parent = nullptr) : QTabWidget(parent) {}
    int Tab() const { return currentIndex(); }
    void setTab(int index) { setCurrentIndex(index); }
};

// File dialog with the members the programs set before showing it.
class CommonDialog {
public:
    QString Filter;
    QString FileName;
    QString InitDir;
    // A save dialog asks before it names an existing file (false: the caller asks itself).
    bool ConfirmOverwrite = true;
    explicit CommonDialog(QWidget* owner = nullptr) : owner_(owner) {}
    void ShowOpen() { show(false); }
    void ShowSave() { show(true); }

private:
    void show(bool save);
    QWidget* owner_;
};

// Unloads a window: hidden at once, destroyed once no handler is suspended in a nested wait
// (so a handler of the window never returns into a destroyed window).
void Unload(QWidget* window);

// Places `window`'s frame at `frame_at` (a form's Left and Top are its frame's). A window not yet
// shown has no frame known: its client area goes as far inside that point as `like`'s is inside
// its frame, the window manager decorating both alike.
void MoveFrame(QWidget& window, QPoint frame_at, const QWidget& like);

// Twips to pixels at the toolkit's nominal 15 twips per pixel.
inline int TwipsToPixels(int twips) {
    return twips / 15;
}
inline int PixelsToTwips(int pixels) {
    return pixels * 15;
}

// Twips to pixels for text in `font`: 15 twips per pixel of the form's design font, scaled by
// how much wider `font` sets the same letters, so that what fitted in the design still fits.
int TwipsToPixels(int twips, const QFont& font);

}  // namespace vb
