/*
 * Builds the about box, draws its picture in code and places it below and to the right of the
 * start window's corner. The constructor only makes the widgets; Form_Load fills in title, version
 * and position, so it has to run before ShowModal, which blocks until the box closes. The start
 * window is both parent and anchor, and Form_Load dereferences it, so it must not be null.
 */
#include "frm_about.h"

#include <QGridLayout>
#include <QPainter>
#include <QPixmap>

#include "app_info.h"
#include "controls/clock.h"
#include "controls/widgets.h"

namespace kdxcont {

namespace {

constexpr int kTwipsPerPixel = 15;
constexpr int kBelowStartTwips = 800;
constexpr int kRightOfStartTwips = 200;

// A bench instrument: case, display and two knobs.
QPixmap instrument_picture() {
    QPixmap picture(48, 48);
    // A new pixmap's contents are undefined, so it is cleared before the shapes are drawn over it.
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.setBrush(QColor(200, 200, 205));
    p.drawRoundedRect(QRectF(3, 10, 42, 28), 3, 3);
    p.setBrush(QColor(30, 90, 50));
    p.drawRect(QRectF(8, 15, 20, 12));
    p.setBrush(QColor(90, 90, 95));
    p.drawEllipse(QPointF(36, 19), 4, 4);
    p.drawEllipse(QPointF(36, 31), 4, 4);
    return picture;
}

}  // namespace

frmAbout::frmAbout(QWidget* start_window) : QDialog(start_window), start_window_(start_window) {
    Picture1 = new QFrame(this);
    Picture1->setFrameShape(QFrame::StyledPanel);
    Image1 = new QLabel(Picture1);
    Image1->setPixmap(instrument_picture());
    auto* picture_layout = new QGridLayout(Picture1);
    picture_layout->addWidget(Image1);
    Label1 = new QLabel(QStringLiteral("KDX Instrument Control Container"), this);
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    lblCopyright = new QLabel(QStringLiteral("Copyright (C) 2026 Quenvardt"), this);
    Label2 = new QLabel(this);
    Command1 = new QPushButton(QStringLiteral("OK"), this);
    Command1->setDefault(true);

    auto* grid = new QGridLayout(this);
    grid->addWidget(Picture1, 0, 0, 3, 1, Qt::AlignTop);
    grid->addWidget(Label1, 0, 1);
    grid->addWidget(lblCopyright, 1, 1);
    grid->addWidget(Label2, 2, 1);
    grid->addWidget(Command1, 3, 1, Qt::AlignRight);
    grid->setHorizontalSpacing(16);
    connect(Command1, &QPushButton::clicked, this, [this] { Command1_Click(); });
}

void frmAbout::Form_Load() {
    setWindowTitle(QStringLiteral("About ") + App::Title);
    // No dot separates the last two parts: 1, 2 and 3 give "Version 1.23".
    Label2->setText(QStringLiteral("32bit, Version %1.%2%3")
                        .arg(App::Major)
                        .arg(App::Minor)
                        .arg(App::Revision));
    // Both positions are the windows' frames', as a form's Left and Top are.
    const QPoint start = start_window_->pos();
    // The offsets are added in twips before converting back. A start window at x = 100, y = 100
    // gives 100 * 15 + 200 = 1700 and 100 * 15 + 800 = 2300 twips, a little over 113 and 153
    // pixels.
    vb::MoveFrame(*this,
                  QPoint(vb::TwipsToPixels(start.x() * kTwipsPerPixel + kRightOfStartTwips),
                         vb::TwipsToPixels(start.y() * kTwipsPerPixel + kBelowStartTwips)),
                  *start_window_);
}

void frmAbout::ShowModal() {
    // Declared before exec so that the scope covers the whole modal loop.
    vb::NestedWaits::Scope wait;
    exec();
}

void frmAbout::Command1_Click() {
    close();
}

}  // namespace kdxcont
