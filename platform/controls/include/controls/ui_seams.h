// Message boxes and file dialogs go through this seam; tests install a recording fake.
#pragma once

#include <QString>
#include <functional>
#include <vector>

class QWidget;

namespace vb {

// Buttons and icons of a message box, as the programs pass them.
enum MsgBoxStyle : int {
    vbOKOnly = 0,
    vbYesNo = 4,
    vbCritical = 16,
    vbQuestion = 32,
    vbExclamation = 48,
    vbInformation = 64,
};
// The button the operator chose.
inline constexpr int vbOK = 1;
inline constexpr int vbYes = 6;
inline constexpr int vbNo = 7;

struct FileDialogRequest {
    bool save = false;
    QString filter;  // "Text (*.txt)|*.txt|..."
    QString file_name;
    QString initial_dir;
    bool confirm_overwrite = true;  // a save dialog asks before naming an existing file
};

class Ui {
public:
    virtual ~Ui() = default;
    virtual int message_box(QWidget* parent, const QString& prompt, int style,
                            const QString& title) = 0;
    // The chosen path, or "" when the operator cancelled.
    virtual QString file_dialog(QWidget* parent, const FileDialogRequest& request) = 0;
};

Ui& ui();
void set_ui(Ui* u);  // nullptr restores the real dialogs

// The program's title, the caption of its message boxes.
const QString& AppTitle();
void SetAppTitle(const QString& title);

// MsgBox: shows the prompt with the program's title; a nested wait while it is open.
int MsgBox(const QString& prompt, int style = vbOKOnly, QWidget* parent = nullptr);
// The same with the caller's title (the program's when empty); returns the button chosen.
int MsgBox(const QString& prompt, int style, const QString& title, QWidget* parent = nullptr);

// Runs an event handler of a window: a run-time error it does not trap itself shows the
// run-time error box (number and description) and the program runs on; no exception goes
// further. False when a box was shown.
bool RunHandler(QWidget* parent, const std::function<void()>& body);

// Real boxes and dialogs.
class QtUi final : public Ui {
public:
    int message_box(QWidget* parent, const QString& prompt, int style,
                    const QString& title) override;
    QString file_dialog(QWidget* parent, const FileDialogRequest& request) override;
};

}  // namespace vb
