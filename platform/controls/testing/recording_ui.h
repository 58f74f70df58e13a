// Message boxes and file dialogs for tests: recorded, answered without an operator.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

#include "controls/ui_seams.h"
#include "controls/win_help.h"

namespace vb::testing {

// Records every box and answers boxes and file dialogs from queues; `on_box` runs while a
// box is "open" (inside the nested wait), so a test can act as the operator would meanwhile.
class RecordingUi final : public Ui {
public:
    struct Box {
        QString prompt;
        int style;
        QString title;
    };
    std::vector<Box> boxes;
    std::vector<FileDialogRequest> dialogs;
    std::vector<QString> file_answers;  // taken front first; "" when empty
    // Buttons chosen (vbYes, vbNo, ...), front first; when empty, a box's first button.
    std::deque<int> answers;
    std::function<void(const Box&)> on_box;

    int message_box(QWidget* parent, const QString& prompt, int style,
                    const QString& title) override;
    QString file_dialog(QWidget* parent, const FileDialogRequest& request) override;
    QStringList prompts() const;
};

// Records the help pages asked for instead of showing them.
class RecordingHelp final : public HelpViewer {
public:
    QStringList pages;
    bool show_page(QWidget*, const QString& page) override {
        pages << page;
        return true;
    }
};

}  // namespace vb::testing
