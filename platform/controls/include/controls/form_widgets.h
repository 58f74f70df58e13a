// Option buttons, the status bar and the mouse pointer of a form, with the members and
// events the maintenance window uses.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QRadioButton>
#include <vector>

namespace vb {

// Option button: the buttons of one container exclude each other. Click when it becomes
// selected, by the operator or by code (setValue(true)), never when it already was.
class OptionButton : public QRadioButton {
    Q_OBJECT
public:
    explicit OptionButton(const QString& caption, QWidget* parent = nullptr);
    bool Value() const { return isChecked(); }
    void setValue(bool on);  // false clears it, leaving none of the container selected

signals:
    void Click();
};

// One panel of a status bar: Text, and Width in twips.
class StatusPanel : public QLabel {
    Q_OBJECT
public:
    explicit StatusPanel(const QString& text, QWidget* parent = nullptr);
    QString Text() const { return text(); }
    // A text wider than the panel shows whole in the panel's tool tip.
    void setText(const QString& text);
    int Width() const { return width_twips_; }
    void setWidth(int twips);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void tip_when_cut();
    int width_twips_ = 0;
};

// Status bar of panels side by side; Panels(1) is the first, as the programs count them.
class StatusBar : public QFrame {
    Q_OBJECT
public:
    StatusBar(const QStringList& panel_texts, QWidget* parent = nullptr);
    int PanelCount() const { return static_cast<int>(panels_.size()); }
    StatusPanel& Panels(int index);  // 1..PanelCount, else error 35600
    int Width() const;               // twips

private:
    std::vector<StatusPanel*> panels_;
};

// The mouse pointer over a window: vbDefault, or vbHourglass while it is busy.
inline constexpr int vbDefault = 0;
inline constexpr int vbHourglass = 11;
void SetMousePointer(QWidget& window, int pointer);  // other values: error 380
int MousePointer(const QWidget& window);

}  // namespace vb
