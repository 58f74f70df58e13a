// frmAbout: the container's about box, shown modally over the start window.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace kdxcont {

class frmAbout : public QDialog {
    Q_OBJECT
public:
    explicit frmAbout(QWidget* start_window);

    void Form_Load();
    // Shows the box and returns once it is unloaded; a nested wait, as a message box is.
    void ShowModal();

    QFrame* Picture1 = nullptr;
    QLabel* Image1 = nullptr;
    QPushButton* Command1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* Label2 = nullptr;

private:
    void Command1_Click();

    QWidget* start_window_;
};

}  // namespace kdxcont
