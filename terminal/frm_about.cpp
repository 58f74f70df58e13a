/*
 * Fills a side window with the program's version details and starts two helpers from its buttons:
 * a system information program and the KDX control's own box. The constructor sets the launcher,
 * builds the widgets and then fills them from the main window's version data, so the labels exist
 * before text is put in them. StartSysInfo looks up a path through GetKeyValue, first as a full
 * path and then as a folder, and launches it only once startable accepts it.
 */
#include "frm_about.h"

#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QProcess>
#include <QStyle>
#include <array>
#include <cstring>

#include "controls/ui_seams.h"
#include "main_window.h"

namespace morvane {

namespace {

const QString kDescription = QStringLiteral(
    "This application provides a simple, all-in-one test of the communications capabilities "
    "of Vantu Engineering products.");
const QString kUnavailable = QStringLiteral("System Information Is Unavailable At This Time");
// StartSysInfo tries this pair first and takes its value as the program's full path; the next pair
// names only a folder.
const char* const kSysInfoKey = "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO";
const char* const kSysInfoValue = "PATH";
const char* const kSysInfoFolderKey = "SOFTWARE\\Microsoft\\Shared Tools Location";
const char* const kSysInfoFolderValue = "MSINFO";
// The leading slash joins the name to a folder without one at its end: "C:/Tools" becomes
// "C:/Tools/MSINFO32.EXE".
const QString kSysInfoFile = QStringLiteral("/MSINFO32.EXE");
// A registry value that does not fit makes the query fail, so it counts as unreadable and is not
// cut short.
constexpr DWORD kValueBufferSize = 1024;

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Only a program named by an absolute path to an executable file is started: the value
// is never searched for along PATH or in the working folder.
bool startable(const QString& path) {
    // A folder can carry execute permission too, so isFile is needed to turn it down.
    const QFileInfo info(path);
    return info.isAbsolute() && info.isFile() && info.isExecutable();
}

}  // namespace

frmAbout::frmAbout(Main& main) : SideWindow(main) {
    // The empty argument list keeps the path whole: a blank in it does not split it into a program
    // and arguments.
    StartProgram = [](const QString& program) { return QProcess::startDetached(program, {}); };
    build();
    Form_Load();
}

void frmAbout::build() {
    picIcon = new QLabel(this);
    picIcon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
    lblTitle = new QLabel(this);
    QFont big = lblTitle->font();
    big.setPointSize(big.pointSize() + 4);
    big.setBold(true);
    lblTitle->setFont(big);
    lblVersion = new QLabel(this);
    lblProductName = new QLabel(this);
    lblFileDescription = new QLabel(this);
    lblDescription = new QLabel(kDescription, this);
    lblDescription->setWordWrap(true);
    lblCopyRight = new QLabel(this);
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdSysInfo = new QPushButton(QStringLiteral("&System Info..."), this);
    cmdKDXAbout = new QPushButton(QStringLiteral("KDX Controll"), this);

    auto* grid = new QGridLayout(this);
    grid->addWidget(picIcon, 0, 0, 3, 1, Qt::AlignTop);
    grid->addWidget(lblTitle, 0, 1, 1, 2);
    grid->addWidget(lblProductName, 1, 1, 1, 2);
    grid->addWidget(lblVersion, 2, 1, 1, 2);
    grid->addWidget(lblFileDescription, 3, 1, 1, 2);
    grid->addWidget(separator(this), 4, 0, 1, 3);
    grid->addWidget(lblDescription, 5, 0, 1, 3);
    grid->addWidget(separator(this), 6, 0, 1, 3);
    grid->addWidget(lblCopyRight, 7, 0, 1, 2);
    grid->addWidget(cmdOK, 7, 2);
    grid->addWidget(cmdSysInfo, 8, 2);
    grid->addWidget(cmdKDXAbout, 9, 2);
    grid->setColumnMinimumWidth(1, 300);

    connect(cmdOK, &QPushButton::clicked, this, [this] { Unload(); });
    connect(cmdSysInfo, &QPushButton::clicked, this, [this] { StartSysInfo(); });
    connect(cmdKDXAbout, &QPushButton::clicked, this, [this] {
        try {
            // Qt does not support exceptions leaving a slot, so one thrown here has to be caught
            // before it reaches the event loop.
            main_.KDXControl1->AboutBox();
        } catch (const std::exception&) {
            // The control shows its own box; it has nothing further to report here.
        }
    });
}

void frmAbout::Form_Load() {
    const VersionInfo& v = main_.AppVersion;
    setWindowTitle(QStringLiteral("About ") + vb::AppTitle());
    lblTitle->setText(vb::AppTitle());
    lblProductName->setText(QString::fromUtf8(v.product_name));
    // Each arg fills the lowest numbered marker left, so the order of the calls matters: 3, 1 and
    // 42 give "Version: 3.1 Build 42".
    lblVersion->setText(
        QStringLiteral("Version: %1.%2 Build %3").arg(v.major).arg(v.minor).arg(v.revision));
    lblFileDescription->setText(QStringLiteral("Part Number: ") +
                                QString::fromUtf8(v.file_description));
    lblCopyRight->setText(QString::fromUtf8(v.copyright));
}

void frmAbout::StartSysInfo() {
    QString program;
    QString folder;
    // The folder is tried only when this read fails; a path that is read but not startable goes on
    // to the message box.
    if (!GetKeyValue(HKEY_LOCAL_MACHINE, QString::fromLatin1(kSysInfoKey),
                     QString::fromLatin1(kSysInfoValue), program)) {
        if (GetKeyValue(HKEY_LOCAL_MACHINE, QString::fromLatin1(kSysInfoFolderKey),
                        QString::fromLatin1(kSysInfoFolderValue), folder) &&
            QFileInfo::exists(folder + kSysInfoFile))
            program = folder + kSysInfoFile;
        else program.clear();
    }
    // The tests run left to right, so the launcher is called only with a path that has passed the
    // first two.
    if (program.isEmpty() || !startable(program) || !StartProgram(program))
        vb::MsgBox(kUnavailable, vb::vbOKOnly, this);
}

bool frmAbout::GetKeyValue(HKEY root, const QString& key_name, const QString& value_name,
                           QString& result) {
    HKEY key = nullptr;
    // Read access is all this needs, and all a user without rights on the machine hive gets.
    if (RegOpenKeyExA(root, QFile::encodeName(key_name).constData(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        result.clear();
        return false;
    }
    std::array<uint8_t, kValueBufferSize> data{};
    // Goes in as the buffer's capacity and comes back as the number of bytes stored, which sets
    // the length of `bytes` below.
    DWORD size = kValueBufferSize;
    DWORD type = REG_NONE;
    if (RegQueryValueExA(key, QFile::encodeName(value_name).constData(), nullptr, &type,
                         data.data(), &size) != ERROR_SUCCESS) {
        result.clear();
        RegCloseKey(key);
        return false;
    }
    QByteArray bytes(reinterpret_cast<const char*>(data.data()), size);
    // Registry text may be stored with or without its closing NUL; left in, it would become part
    // of the path.
    if (bytes.endsWith('\0')) bytes.chop(1);
    if (type == REG_SZ) {
        result = QFile::decodeName(bytes);
    } else if (type == REG_DWORD && size >= sizeof(uint32_t)) {
        // Copied, not cast, because a byte buffer need not be aligned for a 32-bit read. On a
        // little-endian machine the bytes 2C 01 00 00 give "300".
        uint32_t number = 0;  // all four bytes, a zero high byte included
        std::memcpy(&number, data.data(), sizeof number);
        result = QString::number(number);
    }
    RegCloseKey(key);
    return true;
}

}  // namespace morvane
