/*
 * Small Qt widgets and cursor helpers that give a form the behaviour of VB controls, with sizes
 * passed in twips. StatusBar builds a row of StatusPanel labels at construction and hands them out
 * by a 1-based index. Each panel rechecks on every text change and resize whether its text still
 * fits. The cursor helpers keep no state of their own: MousePointer reads back what
 * SetMousePointer left on the widget.
 */
#include "controls/form_widgets.h"

#include <QHBoxLayout>
#include <QResizeEvent>

#include "controls/vb_error.h"
#include "controls/widgets.h"

namespace vb {

namespace {
constexpr long kErrIndexOutOfBounds = 35600;
}

OptionButton::OptionButton(const QString& caption, QWidget* parent)
    : QRadioButton(caption, parent) {
    // toggled also fires for the button that loses the selection, so only the switch to on counts
    // as a click. A setValue(true) that changes the state emits Click too.
    connect(this, &QRadioButton::toggled, this, [this](bool on) {
        if (on) emit Click();
    });
}

void OptionButton::setValue(bool on) {
    if (on || !isChecked()) {
        setChecked(on);
        return;
    }
    // An exclusive button refuses to clear itself; the toolkit's option buttons do not.
    setAutoExclusive(false);
    setChecked(false);
    setAutoExclusive(true);
}

StatusPanel::StatusPanel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void StatusPanel::setText(const QString& text) {
    QLabel::setText(text);
    tip_when_cut();
}

void StatusPanel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    tip_when_cut();
}

void StatusPanel::tip_when_cut() {
    // Measured against the area inside the frame, so the sunken border does not count as room for
    // text. An empty tip removes the one set earlier.
    const bool cut = fontMetrics().horizontalAdvance(text()) > contentsRect().width();
    setToolTip(cut ? text() : QString());
}

void StatusPanel::setWidth(int twips) {
    if (twips < 0) RaiseError(kErrInvalidProperty);
    width_twips_ = twips;
    setFixedWidth(TwipsToPixels(twips));
}

StatusBar::StatusBar(const QStringList& panel_texts, QWidget* parent) : QFrame(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(2);
    for (const QString& text : panel_texts) {
        panels_.push_back(new StatusPanel(text, this));
        row->addWidget(panels_.back());
    }
    // The stretch takes the spare width, which keeps the panels packed at the start of the row.
    row->addStretch();
}

StatusPanel& StatusBar::Panels(int index) {
    // Valid indexes run from 1 to PanelCount(): 1 gives element 0, while 0 and PanelCount() + 1
    // both throw.
    if (index < 1 || index > PanelCount())
        throw VbError(kErrIndexOutOfBounds, QStringLiteral("Index out of bounds"));
    return *panels_[static_cast<size_t>(index - 1)];
}

int StatusBar::Width() const {
    return PixelsToTwips(width());
}

void SetMousePointer(QWidget& window, int pointer) {
    switch (pointer) {
    case vbDefault: window.unsetCursor(); return;
    case vbHourglass: window.setCursor(Qt::WaitCursor); return;
    default: RaiseError(kErrInvalidProperty);
    }
}

int MousePointer(const QWidget& window) {
    // A widget without a cursor of its own reports its parent's, so the attribute is tested first.
    // Shapes other than the wait cursor read as vbDefault.
    return window.testAttribute(Qt::WA_SetCursor) && window.cursor().shape() == Qt::WaitCursor
               ? vbHourglass
               : vbDefault;
}

}  // namespace vb
