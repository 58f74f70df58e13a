/*
 * Answers message boxes and file dialogs at once from queues the test fills, after recording what
 * was asked.
 */
#include "recording_ui.h"

namespace vb::testing {

int RecordingUi::message_box(QWidget*, const QString& prompt, int style, const QString& title) {
    boxes.push_back({prompt, style, title});
    const Box shown = boxes.back();  // on_box may show further boxes
    // Runs before this box takes its answer, so a box shown from inside takes the front one: with
    // answers {vbNo, vbYes} the inner box gets vbNo and the outer vbYes.
    if (on_box) on_box(shown);
    // The low three bits hold the button set, so an icon flag does not matter: 36 & 7 = 4, which
    // is vbYesNo.
    if (answers.empty()) return (style & 0x7) == vbYesNo ? vbYes : vbOK;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
}

QString RecordingUi::file_dialog(QWidget*, const FileDialogRequest& request) {
    dialogs.push_back(request);
    if (file_answers.empty()) return {};
    QString answer = file_answers.front();
    file_answers.erase(file_answers.begin());
    return answer;
}

QStringList RecordingUi::prompts() const {
    QStringList out;
    for (const Box& b : boxes) out << b.prompt;
    return out;
}

}  // namespace vb::testing
