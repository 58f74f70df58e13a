// frmList: the loaded command list as plain text, editable, saved under a new name with
// "Save As"; the saved file then becomes the loaded list.
#pragma once

#include <QPlainTextEdit>
#include <QPushButton>

#include "side_window.h"

namespace morvane {

class frmList : public SideWindow {
    Q_OBJECT
public:
    explicit frmList(Main& main);

    QPlainTextEdit* txtList = nullptr;
    QWidget* picNav = nullptr;
    QPushButton* cmdSave = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Form_Load();
    void Form_Resize();
    void cmdSave_Click();
    QString chamber_text() const;
};

// The bytes "Save As" writes for a text: its lines in the single-byte code page, each ended
// by CR LF.
QByteArray ListFileBytes(const QString& text);

}  // namespace morvane
