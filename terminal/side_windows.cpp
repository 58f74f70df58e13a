// Opening the side windows from Main's buttons and menu: one instance each, modeless; a
// second open only moves and shows the window that is loaded.
#include "frm_about.h"
#include "frm_gpib.h"
#include "frm_list.h"
#include "frm_port_config.h"
#include "main_window.h"

namespace morvane {

namespace {
// Where the dialogs of the port tabs open, from the main window's corner.
constexpr int kDialogLeftTwips = 420;
constexpr int kDialogTopTwips = 1155;
}  // namespace

template <class W>
W& Main::side_window(QPointer<W>& slot) {
    if (!slot || slot->unloaded()) {
        slot = new W(*this);  // owned by this window; unloading destroys it
        registerSideWindow(slot);
    }
    return *slot;
}

void Main::place_dialog(QWidget& dialog) {
    const QPoint frame_at = frameGeometry().topLeft() + QPoint(vb::TwipsToPixels(kDialogLeftTwips),
                                                               vb::TwipsToPixels(kDialogTopTwips));
    vb::MoveFrame(dialog, frame_at, *this);
    dialog.show();
    dialog.raise();
}

void Main::cmdSearchGPIB_Click() {
    place_dialog(side_window(gpib_search));
}

void Main::cmdPortConfig_Click(int /*index*/) {
    place_dialog(side_window(port_config));
}

void Main::cmdEditList_Click() {
    frmList& editor = side_window(list_editor);
    editor.setWindowTitle(QStringLiteral("Edit List"));
    editor.show();
    editor.raise();
}

void Main::cmdSaveList_Click() {
    frmList& editor = side_window(list_editor);
    editor.txtList->setReadOnly(true);  // readable, and still scrolled and copied from
    editor.show();
    editor.raise();
}

void Main::mnuAboutMV_Click() {
    frmAbout& about = side_window(about_box);
    about.show();
    about.raise();
}

}  // namespace morvane
