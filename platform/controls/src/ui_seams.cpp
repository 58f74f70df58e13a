/*
 * Sends message boxes and file dialogs through one replaceable Ui object. ui() hands out the
 * object last given to set_ui, or a built-in QtUi when that is null. MsgBox fills in the
 * application title where none is given and asks ui(); QtUi turns the request into a Qt dialog and
 * the answer back into a vb constant. RunHandler runs a handler body and reports its exceptions
 * through MsgBox.
 */
#include "controls/ui_seams.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>

#include "controls/clock.h"
#include "controls/vb_error.h"

namespace vb {

namespace {
// Not owned: the object must stay alive until set_ui replaces it or resets it with null.
Ui* current_ui = nullptr;

QString& app_title() {
    static QString title;
    return title;
}

// "Name (*.x)|*.x|Other (*.y)|*.y" in the toolkit's own form "Name (*.x);;Other (*.y)".
QString qt_filter(const QString& filter) {
    // Names stand at even places, patterns at odd ones. "Log (*.log)|*.log|All (*)|*" gives four
    // parts, of which 0 and 2 are kept, since the toolkit reads the pattern from the brackets. A
    // last name without a pattern is dropped.
    QStringList parts = filter.split(u'|');
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) out << parts[i];
    return out.join(QStringLiteral(";;"));
}
}  // namespace

Ui& ui() {
    static QtUi real;
    return current_ui ? *current_ui : real;
}

void set_ui(Ui* u) {
    current_ui = u;
}

const QString& AppTitle() {
    return app_title();
}

void SetAppTitle(const QString& title) {
    app_title() = title;
}

int MsgBox(const QString& prompt, int style, QWidget* parent) {
    return MsgBox(prompt, style, QString(), parent);
}

int MsgBox(const QString& prompt, int style, const QString& title, QWidget* parent) {
    // Lives until the answer is back, so the whole modal wait lies inside the scope.
    NestedWaits::Scope scope;
    return ui().message_box(parent, prompt, style, title.isEmpty() ? AppTitle() : title);
}

// True when the body ran to its end, false once an exception has been shown. What is neither a
// VbError nor a std::exception passes through to the caller.
bool RunHandler(QWidget* parent, const std::function<void()>& body) {
    const QString crlf = QStringLiteral("\r\n");
    try {
        body();
        return true;
    } catch (const VbError& e) {
        MsgBox(
            QStringLiteral("Run-time error '%1':").arg(e.number()) + crlf + crlf + e.description(),
            vbOKOnly, parent);
    } catch (const std::exception& e) {
        MsgBox(QStringLiteral("Run-time error:") + crlf + crlf + QString::fromLocal8Bit(e.what()),
               vbOKOnly, parent);
    }
    return false;
}

namespace {

// Room beside the title for the window manager's buttons, in lines of the title's font.
constexpr int kTitleButtonsLines = 10;

// A short prompt makes a box too narrow for its title: the layout is given the title's width.
void make_room_for_title(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
    const int width =
        metrics.horizontalAdvance(box.windowTitle()) + kTitleButtonsLines * metrics.height();
    // A spacer without height in a new last row, spanning the columns: only its width counts, and
    // it forces the grid to be at least that wide.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace

int QtUi::message_box(QWidget* parent, const QString& prompt, int style, const QString& title) {
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setText(prompt);
    // The style packs two choices: 0x70 masks the icon and 0x7 the buttons. A style of 0x24 gives
    // icon 0x20 and buttons 4.
    switch (style & 0x70) {
    case vbCritical: box.setIcon(QMessageBox::Critical); break;
    case vbQuestion: box.setIcon(QMessageBox::Question); break;
    case vbExclamation: box.setIcon(QMessageBox::Warning); break;
    case vbInformation: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    const bool yes_no = (style & 0x7) == vbYesNo;
    box.setStandardButtons(yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
    make_room_for_title(box);  // after the icon: setting one rebuilds the layout
    // Whatever ends the box other than Yes counts as vbNo.
    if (yes_no) return box.exec() == QMessageBox::Yes ? vbYes : vbNo;
    box.exec();
    return vbOK;
}

QString QtUi::file_dialog(QWidget* parent, const FileDialogRequest& request) {
    NestedWaits::Scope scope;
    QString start = request.initial_dir;
    // Folder "/data" and name "a.txt" start the dialog at "/data/a.txt"; a name without a folder
    // is used as it is.
    if (!request.file_name.isEmpty())
        start = start.isEmpty() ? request.file_name : start + u'/' + request.file_name;
    const QFileDialog::Options options =
        request.confirm_overwrite ? QFileDialog::Options() : QFileDialog::DontConfirmOverwrite;
    // Either call returns an empty string when the user cancels.
    return request.save ? QFileDialog::getSaveFileName(parent, QString(), start,
                                                       qt_filter(request.filter), nullptr, options)
                        : QFileDialog::getOpenFileName(parent, QString(), start,
                                                       qt_filter(request.filter), nullptr, options);
}

}  // namespace vb
