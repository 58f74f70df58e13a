/*
 * Answers WinHelp calls by showing an HTML page. WinHelpA turns the help file's name into a page
 * path with HelpPagePath and hands it to help_viewer(), which by default starts xdg-open. A page
 * that cannot be shown is reported in a message box and makes the call return 0.
 */
#include "controls/win_help.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include "controls/ui_seams.h"

namespace vb {

namespace {

// Not owned; null selects the built-in desktop viewer.
HelpViewer* current_viewer = nullptr;

// Returns false so that a caller can report and fail in one statement; WinHelpA gets its 0 from
// it.
bool refuse(QWidget* parent, const QString& why, const QString& page) {
    MsgBox(why + QStringLiteral("\r\n") + page, vbExclamation, parent);
    return false;
}

}  // namespace

HelpViewer& help_viewer() {
    static XdgHelpViewer desktop;
    return current_viewer ? *current_viewer : desktop;
}

void set_help_viewer(HelpViewer* viewer) {
    current_viewer = viewer;
}

QString HelpPagePath(const QString& help_file) {
    static const QRegularExpression separator(QStringLiteral("[/\\\\]"));
    // Both kinds of slash count, and without one lastIndexOf gives -1, so the whole text is kept.
    // "C:\HELP\Main.HLP" becomes "Main" and leads to "Main.html".
    QString name = help_file.mid(help_file.lastIndexOf(separator) + 1);
    if (name.endsWith(QStringLiteral(".hlp"), Qt::CaseInsensitive)) name.chop(4);
    if (name.isEmpty()) return {};
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../share/quenvardt/help/") + name +
                           QStringLiteral(".html"));
}

int WinHelpA(QWidget* window, const QString& help_file, unsigned command, uintptr_t) {
    // Other commands fail without a message.
    if (command != HELP_FINDER) return 0;
    const QString page = HelpPagePath(help_file);
    if (page.isEmpty())
        return refuse(window, QStringLiteral("No help page for the help file"), help_file);
    return help_viewer().show_page(window, page) ? 1 : 0;
}

bool XdgHelpViewer::show_page(QWidget* parent, const QString& page) {
    if (!QFileInfo(page).isFile())
        return refuse(parent, QStringLiteral("The help page was not found:"), page);
    const QString viewer = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (viewer.isEmpty() || !QFileInfo(viewer).isAbsolute())
        return refuse(parent, QStringLiteral("No viewer (xdg-open) to show the help page:"), page);
    // Success means that the viewer was started, not that it showed the page.
    if (!QProcess::startDetached(viewer, {page}))
        return refuse(parent, QStringLiteral("The viewer could not be started for the help page:"),
                      page);
    return true;
}

}  // namespace vb
