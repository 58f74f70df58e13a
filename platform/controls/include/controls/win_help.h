// WinHelpA for the programs: a Windows help file "X.hlp" stands for the page "X.html" in
// <program folder>/../share/quenvardt/help/, shown by the desktop's viewer (xdg-open, found
// on PATH and started directly, never through a shell). Tests replace the viewer.
#pragma once

#include <QString>
#include <cstdint>

class QWidget;

namespace vb {

inline constexpr unsigned HELP_FINDER = 11;  // the help file's contents and index

class HelpViewer {
public:
    virtual ~HelpViewer() = default;
    // Shows the page (an absolute path); false, after telling the operator, when it cannot.
    virtual bool show_page(QWidget* parent, const QString& page) = 0;
};

HelpViewer& help_viewer();
void set_help_viewer(HelpViewer* viewer);  // nullptr restores the desktop's viewer

// The page of a help file: its file name (any folder dropped) with ".hlp" made ".html", in
// the help folder beside the program's own folder, never the working folder.
QString HelpPagePath(const QString& help_file);

// HELP_FINDER shows the file's page; nonzero when it was handed to the viewer. Other
// commands are not offered and give 0.
int WinHelpA(QWidget* window, const QString& help_file, unsigned command, uintptr_t data);

// The desktop's viewer: a missing page or a missing or failing xdg-open gives a box naming
// the page.
class XdgHelpViewer final : public HelpViewer {
public:
    bool show_page(QWidget* parent, const QString& page) override;
};

}  // namespace vb
