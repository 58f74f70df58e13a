// A window opened from Main: modeless, at most one at a time, with one close path that every
// way of closing takes (its own buttons, its close box, Main unloading).
#pragma once

#include <QWidget>

namespace morvane {

class Main;

class SideWindow : public QWidget {
    Q_OBJECT
public:
    explicit SideWindow(Main& main);
    // True once the window has been unloaded; Main then opens a fresh one.
    bool unloaded() const { return unloaded_; }
    // Runs the window's unload work, hides it and destroys it once no wait is active.
    void Unload() { close(); }

protected:
    // The window's own unload work; runs once, before the window goes.
    virtual void Form_Unload() {}
    void closeEvent(QCloseEvent* event) override;

    Main& main_;

private:
    bool unloaded_ = false;
};

}  // namespace morvane
