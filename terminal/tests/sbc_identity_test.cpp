// The board's identity: the access code provisioned as a salted hash by `Morvane
// --set-access-code`, the gate in front of the serial number, the serial number sent or
// refused byte for byte, and the network address.
#include <QFile>
#include <QProcess>
#include <QTest>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QGuiApplication>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "access_code.h"
#include "own_time.h"
#include "registry.h"
#include "sbc_bench.h"

namespace morvane::testing {
namespace {

const QString kCode = QStringLiteral("Kx7#pQ2");
// What one check may cost: one derivation at the program's count.
constexpr qint64 kOneDerivation = access_code::kDefaultIterations;
// The most queued Enters may hold the window thread: the checks run elsewhere.
constexpr qint64 kLongestHoldMs = 300;
// The same with the paint of a paste just made: Qt lays out a 200 000-character line edit in
// about 0.15 s here, and several times that on a machine running other tests.
constexpr qint64 kLongestPasteHoldMs = 1000;

// The bench's machine hive (the serial ports' map writes it afresh for each test).
QByteArray machine_hive() {
    QFile file(QString::fromLocal8Bit(qgetenv("VORN_REGISTRY")) +
               QStringLiteral("/HKEY_LOCAL_MACHINE.reg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs Morvane --set-access-code with `input` on its standard input.
int provision(const QByteArray& input, QByteArray* errors = nullptr) {
    QProcess morvane;
    morvane.start(QStringLiteral(MORVANE_PROGRAM), {QStringLiteral("--set-access-code")});
    if (!morvane.waitForStarted()) return -1;
    morvane.write(input);
    morvane.closeWriteChannel();
    if (!morvane.waitForFinished(20000)) return -1;
    if (errors) *errors = morvane.readAllStandardError();
    return morvane.exitCode();
}

// Writes the access code's value as a hand-edited or older hive would hold it.
void write_value(const QString& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quenvardt\\Morvane\\Maintenance", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const QByteArray bytes = text.toLatin1();
    EXPECT_EQ(RegSetValueExA(key, "AccessCode", 0, REG_SZ,
                             reinterpret_cast<const uint8_t*>(bytes.constData()),
                             static_cast<DWORD>(bytes.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class SbcIdentity : public SbcBench {
protected:
    void enter(frmSBC& f, const QString& typed) {
        type(f.txtSnPassword, typed);
        QTest::keyClick(f.txtSnPassword, Qt::Key_Return);
    }
    // Once the check the last Enter started has ended.
    static bool unlocked(const frmSBC& f) {
        EXPECT_TRUE(wait_for([&] { return !f.CheckingAccessCode(); }, 20000));
        return f.txtSN->isEnabled() && f.cmdSetSN->isEnabled();
    }
};

TEST_F(SbcIdentity, TheProvisionedCodeIsAHashThatOpensAsASubstringOnly) {
    QByteArray errors;
    ASSERT_EQ(provision(kCode.toUtf8() + "\n", &errors), 0) << errors.toStdString();
    const QByteArray hive = machine_hive();
    EXPECT_FALSE(hive.contains(kCode.toUtf8())) << "never in the clear";
    EXPECT_FALSE(errors.contains(kCode.toUtf8())) << "never shown";
    EXPECT_TRUE(hive.contains("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\Morvane\\Maintenance]"));
    EXPECT_TRUE(hive.contains("\"AccessCode\"=\"pbkdf2-sha256:60000:7:")) << hive.toStdString();
    // Each provisioning draws a fresh salt.
    ASSERT_EQ(provision(kCode.toUtf8() + "\r\n"), 0);
    EXPECT_NE(machine_hive(), hive);

    frmSBC& f = open_from_tab(kIeee488);
    EXPECT_EQ(f.txtSnPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(f.cmdSetSN->text(), "Set Serial Number");
    EXPECT_FALSE(unlocked(f));
    enter(f, kCode.toLower());
    EXPECT_FALSE(unlocked(f)) << "letter case counts";
    enter(f, kCode.left(6));
    EXPECT_FALSE(unlocked(f));
    type(f.txtSnPassword, QStringLiteral("a") + kCode + QStringLiteral("b"));
    EXPECT_FALSE(unlocked(f)) << "only Enter opens";
    QTest::keyClick(f.txtSnPassword, Qt::Key_Return);
    EXPECT_TRUE(unlocked(f));
    EXPECT_EQ(f.txtSnPassword->text(), QStringLiteral("a") + kCode + QStringLiteral("b"));
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
    grab(QStringLiteral("sbc_identity_unlocked"));

    // A new opening starts locked again.
    w_->mnuSBC->trigger();
    EXPECT_FALSE(unlocked(open_from_tab(kIeee488)));
}

TEST_F(SbcIdentity, WithoutACodeOrWithABadRecordTheGateNeverOpens) {
    frmSBC& f = open_from_tab(kIeee488);
    for (const QString& typed : {QString(), QStringLiteral("x"), kCode}) {
        enter(f, typed);
        EXPECT_FALSE(unlocked(f));
    }
    EXPECT_FALSE(
        access_code::Opens(access_code::Parse(QStringLiteral("pbkdf2-sha256:1:0::")), QString()));
    for (const char* bad : {"", "pbkdf2-sha256:60000:7:00:00", "sha1:1:7:" /*scheme*/,
                            "pbkdf2-sha256:0:7:00000000000000000000000000000000:" /*count*/})
        EXPECT_FALSE(access_code::Parse(QLatin1String(bad))) << bad;
    // A code is refused when it is empty or longer than a code may be.
    QByteArray errors;
    EXPECT_EQ(provision("\n", &errors), 1);
    EXPECT_EQ(provision(QByteArray(33, 'a') + "\n", &errors), 1);
    EXPECT_FALSE(machine_hive().contains("AccessCode"));
}

// The code anywhere in a long text typed key by key opens at once, with the program's own
// iteration count.
TEST_F(SbcIdentity, ALongTextHoldingTheCodeOpensQuickly) {
    ASSERT_EQ(provision(kCode.toUtf8() + "\n"), 0);
    frmSBC& f = open_from_tab(kIeee488);
    const QString typed = QString(120, u'z') + kCode + QString(200 - 120 - kCode.size(), u'y');
    ASSERT_EQ(typed.size(), 200);
    type(f.txtSnPassword, typed);
    ASSERT_EQ(f.txtSnPassword->text(), typed) << "no limit on the typed length";
    qint64 derived = access_code::IterationsDerived();
    QTest::keyClick(f.txtSnPassword, Qt::Key_Return);
    EXPECT_TRUE(unlocked(f));
    EXPECT_EQ(access_code::IterationsDerived() - derived, kOneDerivation);

    // The same text without the code stays locked, as quickly.
    w_->mnuSBC->trigger();
    frmSBC& g = open_from_tab(kIeee488);
    derived = access_code::IterationsDerived();
    enter(g, QString(200, u'z'));
    EXPECT_FALSE(unlocked(g));
    EXPECT_LE(access_code::IterationsDerived() - derived, kOneDerivation);
}

// A code with nothing visible in it, or bytes that are not UTF-8, is refused with a message
// and leaves the hive as it was; a value of an earlier version (no tag) still opens; a count
// outside what the program writes is no code at all.
TEST_F(SbcIdentity, BlankCodesAndStrangeCountsAreRefused) {
    ASSERT_FALSE(access_code::Store(kCode, 1000));
    const QByteArray before = machine_hive();
    const struct {
        QByteArray input;
        const char* said;
    } refused[] = {
        // clang-format off
        {" \n", "no visible character"},
        {"       \n", "no visible character"},
        {"\t \n", "no visible character"},
        {"\xE2\x80\x8B\xE2\x80\x8B\xE2\x80\x8B\n", "no visible character"},  // zero-width spaces
        // joiners, BOM, soft hyphen
        {"\xE2\x80\x8C\xE2\x80\x8D\xEF\xBB\xBF\xC2\xAD\n", "no visible character"},
        // wide blanks, a lone mark, a control
        {"\xC2\xA0\xE3\x80\x80\xCC\x81\x01\n", "no visible character"},
        {"\xE3\x85\xA4\xE3\x85\xA4\n", "no visible character"},  // Hangul filler
        {"\xE1\x85\x9F\xE1\x85\xA0\n", "no visible character"},  // leading and vowel fillers
        {"\xEF\xBE\xA0\n", "no visible character"},  // halfwidth filler
        {"\xE2\xA0\x80\xE2\xA0\x80\xE2\xA0\x80\n", "no visible character"},  // blank Braille
        {"\xE2\xA0\x80 \xE3\x85\xA4\xE2\x80\x8B\n", "no visible character"},  // mixed with blanks
        {"\xF0\x9D\x85\x99\xF0\x9D\x85\x99\n", "no visible character"},  // null notehead
        // variation selector, tag, vowel separator, inherent vowel, musical format
        {"\xEF\xB8\x8F\xF3\xA0\x81\x81\xE1\xA0\x8E\xE1\x9E\xB4\xF0\x9D\x85\xB3\n",
         "no visible character"},
        {"ab\xFF" "cd\n", "not valid UTF-8"},
        {"ab\xFE" "cd\n", "not valid UTF-8"},  // would collide with the line above as U+FFFD
        {"code\xC3\n", "not valid UTF-8"},  // cut short
        {"\xC0\xAF" "code\n", "not valid UTF-8"},  // overlong
        {"\xED\xA0\x80" "code\n", "not valid UTF-8"},  // a surrogate
        // clang-format on
    };
    for (const auto& r : refused) {
        QByteArray errors;
        EXPECT_EQ(provision(r.input, &errors), 1) << r.input.toHex().toStdString();
        EXPECT_TRUE(errors.contains(r.said)) << errors.toStdString();
        EXPECT_EQ(machine_hive(), before) << "nothing written";
    }
    EXPECT_TRUE(access_code::Store(QStringLiteral("   ")));
    EXPECT_TRUE(access_code::Store(QStringLiteral("\u200B\u2060")));
    EXPECT_TRUE(access_code::Store(kCode, 10'000'000)) << "a count the gate would refuse";
    EXPECT_EQ(machine_hive(), before);
    // One visible character among invisible ones is a code.
    ASSERT_EQ(provision("\xE2\x80\x8B\xC3\xA9\xE2\x80\x8B\n"), 0);
    EXPECT_TRUE(access_code::Opens(access_code::Load(), QStringLiteral("x\u200B\u00E9\u200Bx")));
    // A letter beside a filler, and a Braille pattern with dots, show.
    ASSERT_EQ(provision("\xE3\x85\xA4\xEA\xB0\x80\n"), 0);
    EXPECT_TRUE(access_code::Opens(access_code::Load(), QStringLiteral("\u3164\uAC00")));
    ASSERT_EQ(provision("\xE2\xA0\x81\n"), 0);
    ASSERT_FALSE(access_code::Store(kCode, 1000));

    access_code::Record old = access_code::Make(kCode, 1000);
    old.tag.clear();
    ASSERT_NO_FATAL_FAILURE(write_value(access_code::Format(old)));
    frmSBC& f = open_from_tab(kIeee488);
    enter(f, QStringLiteral("..") + kCode + QStringLiteral(".."));
    EXPECT_TRUE(unlocked(f)) << "a value without a tag still opens";
    w_->mnuSBC->trigger();

    const QString fast = access_code::Format(access_code::Make(kCode, 1000));
    for (const char* count : {"10000000", "999", "60001"}) {
        QStringList parts = fast.split(u':');
        parts[1] = QLatin1String(count);
        ASSERT_NO_FATAL_FAILURE(write_value(parts.join(u':')));
        EXPECT_FALSE(access_code::Load()) << count;
        frmSBC& g = open_from_tab(kIeee488);
        const qint64 derived_before = access_code::IterationsDerived();
        enter(g, kCode);
        EXPECT_FALSE(unlocked(g)) << count;
        EXPECT_EQ(access_code::IterationsDerived(), derived_before) << count << ": nothing derived";
        w_->mnuSBC->trigger();
    }
}

// A value without a tag, at the program's own count, against a 2 000-character text: the window's
// timer keeps firing, the gate answers at once, and the first opening writes the value again
// with its tag so that the code anywhere in the text opens from then on.
TEST_F(SbcIdentity, AnOlderValueNeverFreezesTheWindow) {
    access_code::Record old = access_code::Make(kCode);
    old.tag.clear();
    ASSERT_NO_FATAL_FAILURE(write_value(access_code::Format(old)));
    const auto text = [](qsizetype at) {
        QString t(2000 - kCode.size(), u'z');
        return t.insert(at, kCode);
    };
    const struct {
        QString typed;
        bool opens;
        int parts;  // of the stored value afterwards
    } steps[] = {
        // clang-format off
        {QString(2000, u'z'), false, 5},
        {text(1000), false, 5},  // the old value tries the run before Enter only
        {text(0), false, 5},
        {text(2000 - kCode.size()), true, 6},
        {text(1000), true, 6},
        {text(0), true, 6},
        // clang-format on
    };
    for (const auto& step : steps) {
        frmSBC& f = open_from_tab(kIeee488);
        TerminalTest::type(f.txtSnPassword, step.typed);  // into the focused box
        ASSERT_EQ(f.txtSnPassword->text(), step.typed);
        ASSERT_EQ(QApplication::focusWidget(), f.txtSnPassword);
        const qint64 derived_before = access_code::IterationsDerived();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(unlocked(f), step.opens) << step.typed.indexOf(kCode);
        EXPECT_LE(access_code::IterationsDerived() - derived_before, kOneDerivation);
        const auto stored = registry::read_string(
            HKEY_LOCAL_MACHINE, "SOFTWARE\\Quenvardt\\Morvane\\Maintenance", "AccessCode");
        ASSERT_TRUE(stored);
        EXPECT_EQ(QString::fromStdString(*stored).split(u':').size(), step.parts) << *stored;
        w_->mnuSBC->trigger();
    }
    const auto now = access_code::Load();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->salt, old.salt);
    EXPECT_EQ(now->key, old.key);
    EXPECT_EQ(now->iterations, access_code::kDefaultIterations);
}

// What `input`, run from the event loop in one go as keys queued behind a busy window are,
// costs until the check it started ends: the iterations derived, counted so that the cost reads
// the same on any machine, and the longest gap of a 5 ms timer in the window thread's own time.
struct Cost {
    qint64 derived = 0;
    qint64 held_ms = 0;
};

Cost cost_of(const frmSBC& f, const std::function<void()>& input) {
    const qint64 before = access_code::IterationsDerived();
    vb::testing::OwnTimer since;  // a busy machine's wait for a processor is not a hold
    Cost cost;
    int beats_after = -1;  // the paint the input asked for is its cost too
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        cost.held_ms = std::max<qint64>(cost.held_ms, since.restart_ms());
        if (beats_after >= 0) ++beats_after;
    });
    beat.start(5);
    since.restart_ms();
    QTimer::singleShot(0, [&] {
        input();
        beats_after = 0;
    });
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return beats_after >= 3 && !f.CheckingAccessCode(); }, 20000));
    cost.derived = access_code::IterationsDerived() - before;
    return cost;
}

// 25 queued Enters, locked and unlocked, after typed or pasted text: no check runs once the
// window is open, and a refused text is not derived again, so the window thread is never held
// longer than one derivation.
TEST_F(SbcIdentity, QueuedEntersAndLongPastesNeverHoldTheWindow) {
    access_code::Record old = access_code::Make(kCode);
    old.tag.clear();  // every Enter would derive the run before it
    const QString tagged = access_code::Format(access_code::Make(kCode));
    const QString pasted(200'000 - kCode.size(), u'q');
    const struct {
        const char* name;
        QString value;
        QString text;
        bool paste;
        bool opens;
    } cases[] = {
        {"older value, wrong code", access_code::Format(old), QStringLiteral("Kx7#pQ3"), false,
         false},
        {"older value, the code", access_code::Format(old), kCode, false, true},
        {"the code", tagged, kCode, false, true},
        {"pasted, without the code", tagged, pasted + QStringLiteral("Kx7#pQ3"), true, false},
        {"pasted, the code last", tagged, pasted + kCode, true, true},
        {"pasted, the code first", tagged, kCode + pasted, true, true},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(write_value(c.value));
        frmSBC& f = open_from_tab(kIeee488);
        f.txtSnPassword->setFocus();
        ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == f.txtSnPassword; }));
        QWidget* box = QApplication::focusWidget();
        const Cost typing = cost_of(f, [&] {
            if (c.paste) {
                QGuiApplication::clipboard()->setText(c.text);
                QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
            } else {
                QTest::keyClicks(box, c.text);
            }
        });
        const Cost enters = cost_of(f, [&] {
            for (int i = 0; i < 25; ++i) QTest::keyClick(box, Qt::Key_Return);
        });
        std::printf("%s: typing held %lld ms, the Enters %lld ms\n", c.name,
                    static_cast<long long>(typing.held_ms), static_cast<long long>(enters.held_ms));
        EXPECT_EQ(f.txtSnPassword->text().size(), c.text.size()) << c.name;
        EXPECT_EQ(unlocked(f), c.opens) << c.name;
        EXPECT_EQ(typing.derived, 0) << c.name << ": typing derives nothing";
        EXPECT_LE(enters.derived, kOneDerivation) << c.name;
        EXPECT_LT(enters.held_ms, kLongestHoldMs) << c.name << ": the check ran off the window";
        // Another text is checked afresh.
        if (!c.opens) {
            QTest::keyClick(box, Qt::Key_Backspace);
            QTest::keyClicks(box, QStringLiteral("3") + kCode);
            QTest::keyClick(box, Qt::Key_Return);
            EXPECT_TRUE(unlocked(f)) << c.name;
        }
        w_->mnuSBC->trigger();
    }
}

// A run of `size` letters whose short digest under `record` is the code's, as one who can
// read the hive finds with some 65 536 plain hashes.
QString tag_twin(const access_code::Record& record, int size) {
    for (quint32 n = 0;; ++n) {
        QString run;
        for (int i = 0, v = static_cast<int>(n); i < size; ++i, v /= 26)
            run += QChar(u'a' + v % 26);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(record.salt);
        hash.addData(QByteArrayView("tag", 4));
        hash.addData(run.toUtf8());
        if (hash.result().first(record.tag.size()) == record.tag) return run;
    }
}

// Pastes built to make the gate derive as often as it can: a run that shares the code's
// digest over and over, random characters, and two texts entered in turn while
// keys queue. One check never derives the same run twice nor more than one derivation's worth,
// and a few texts refused in turn are each derived once.
TEST_F(SbcIdentity, NoPasteMakesTheGateDeriveWithoutBound) {
    const access_code::Record record = access_code::Make(kCode);
    ASSERT_NO_FATAL_FAILURE(write_value(access_code::Format(record)));
    const QString twin = tag_twin(record, static_cast<int>(kCode.size()));
    ASSERT_NE(twin, kCode);
    QString random;
    random.reserve(200'000);
    for (int i = 0; i < 200'000; ++i)
        random += QChar(static_cast<char16_t>(0x21 + QRandomGenerator::global()->bounded(0x5E)));
    const QString near = kCode.left(kCode.size() - 1);
    const struct {
        const char* name;
        QString text;
        QString other;  // entered in turn with the text when set
        bool opens;
    } cases[] = {
        {"the twin repeated", twin.repeated(30'000), {}, false},
        {"the twin repeated, the code last", twin.repeated(30'000) + kCode, {}, true},
        // The last run is derived first and spends the check: a text built so hides the code.
        {"the twin repeated, the code first", kCode + twin.repeated(30'000), {}, false},
        {"the twin between near-codes", (near + twin).repeated(20'000), {}, false},
        {"200 000 random characters", random, {}, false},
        {"200 000 random characters, the code last", random + kCode, {}, true},
        {"two texts in turn", twin.repeated(1000), twin.repeated(1001), false},
    };
    for (const auto& c : cases) {
        frmSBC& f = open_from_tab(kIeee488);
        f.txtSnPassword->setFocus();
        ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == f.txtSnPassword; }));
        QWidget* box = QApplication::focusWidget();
        QGuiApplication::clipboard()->setText(c.text);
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        ASSERT_EQ(f.txtSnPassword->text().size(), c.text.size()) << c.name;
        Cost cost = cost_of(f, [&] { QTest::keyClick(box, Qt::Key_Return); });
        EXPECT_LE(cost.derived, kOneDerivation) << c.name;
        EXPECT_LT(cost.held_ms, kLongestPasteHoldMs) << c.name;
        if (!c.other.isEmpty()) {
            for (int i = 0; i < 12; ++i) {
                cost.derived += cost_of(f, [&] {
                                    QGuiApplication::clipboard()->setText(i % 2 ? c.text : c.other);
                                    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
                                    QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
                                    QTest::keyClick(box, Qt::Key_Return);
                                }).derived;
            }
            EXPECT_LE(cost.derived, 2 * kOneDerivation) << c.name << ": each text derived once";
        }
        EXPECT_EQ(unlocked(f), c.opens) << c.name;
        w_->mnuSBC->trigger();
    }
}

// The right code entered, then the window ended before its verdict is taken (the check has
// finished and waits on the window thread, as while unloading pauses): the old window stays
// locked, a new one opens locked, and nothing the old check left reaches either.
TEST_F(SbcIdentity, AVerdictOpensOnlyTheWindowItWasStartedFor) {
    ASSERT_FALSE(access_code::Store(kCode, 1000));
    const struct {
        const char* name;
        std::function<void(frmSBC&)> end;
    } endings[] = {
        {"the close box", [](frmSBC& f) { f.close(); }},
        {"the menu, twice", [this](frmSBC&) { w_->mnuSBC->trigger(); }},
        {"Escape, then the close box",
         [](frmSBC& f) {
             QTest::keyClick(f.txtSnPassword, Qt::Key_Escape);
             f.close();
         }},
    };
    for (const auto& e : endings) {
        QPointer<frmSBC> old = &open_from_tab(kIeee488);
        enter(*old, kCode);
        ASSERT_TRUE(old->CheckingAccessCode()) << e.name;
        QThreadPool::globalInstance()->waitForDone();
        e.end(*old);
        if (old) {
            EXPECT_FALSE(old->txtSN->isEnabled() || old->cmdSetSN->isEnabled()) << e.name;
        }
        frmSBC& g = open_from_tab(kIeee488);
        EXPECT_NE(&g, old.data()) << e.name;
        EXPECT_FALSE(unlocked(g)) << e.name;
        EXPECT_TRUE(wait_for([&] { return !old; })) << e.name;
        enter(g, kCode);
        EXPECT_TRUE(unlocked(g)) << e.name << ": its own check opens it";
        w_->mnuSBC->trigger();
    }
}

// The program ends with a check running, the check still deriving or its verdict waiting.
TEST_F(SbcIdentity, TheProgramEndsWhileACheckRuns) {
    ASSERT_FALSE(access_code::Store(kCode));
    for (bool derived : {false, true}) {
        frmSBC& f = open_from_tab(kIeee488);
        QPointer<frmSBC> window = &f;
        f.txtSnPassword->setFocus();
        ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == f.txtSnPassword; }));
        QGuiApplication::clipboard()->setText(QString(200'000, u'z') + kCode);
        QTest::keyClick(f.txtSnPassword, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(f.txtSnPassword, Qt::Key_Return);
        ASSERT_TRUE(f.CheckingAccessCode());
        if (derived) QThreadPool::globalInstance()->waitForDone();
        bool ended = false;
        QObject::connect(w_.get(), &Main::unloaded, [&] { ended = true; });
        w_->close();
        EXPECT_TRUE(wait_for([&] { return ended && !window; })) << derived;
        if (window) {
            EXPECT_FALSE(window->cmdSetSN->isEnabled()) << derived;
        }
        w_.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        load();
    }
}

// The stored value replaced while a check of it runs (a site re-provisioning): the verdict
// follows the new value, and the old one is not written back over it.
TEST_F(SbcIdentity, AValueChangedDuringACheckIsHonoured) {
    const QString other = QStringLiteral("Zq9!mW4");
    const struct {
        const char* name;
        bool untagged;  // an older value is written again once it opens
        QString typed;
        bool opens;
    } cases[] = {
        {"the old code, an older value", true, kCode, false},
        {"the old code", false, kCode, false},
        {"the new code", false, other, true},
    };
    for (const auto& c : cases) {
        access_code::Record old = access_code::Make(kCode, 1000);
        if (c.untagged) old.tag.clear();
        ASSERT_NO_FATAL_FAILURE(write_value(access_code::Format(old)));
        frmSBC& f = open_from_tab(kIeee488);
        enter(f, c.typed);
        ASSERT_TRUE(f.CheckingAccessCode()) << c.name;
        ASSERT_FALSE(access_code::Store(other, 1000));
        const QByteArray provisioned = machine_hive();
        EXPECT_EQ(unlocked(f), c.opens) << c.name;
        EXPECT_EQ(machine_hive().toStdString(), provisioned.toStdString()) << c.name;
        if (!c.opens) {
            enter(f, other);
            EXPECT_TRUE(unlocked(f)) << c.name;
        }
        w_->mnuSBC->trigger();
    }
}

// Texts entered one after another while the first is checked, none of the keys waiting on the
// event loop: of those entered meanwhile only the last is checked.
TEST_F(SbcIdentity, OfTheTextsEnteredDuringACheckTheLastIsChecked) {
    ASSERT_FALSE(access_code::Store(kCode, 1000));
    const QString wrong = QStringLiteral("Kx7#pQ3"), other = QStringLiteral("Kx7#pQ4");
    const struct {
        QStringList texts;
        bool opens;
    } cases[] = {
        {{wrong, kCode, other}, false},
        {{wrong, other, kCode}, true},
        {{kCode, wrong}, true},
        {{wrong, kCode, kCode, wrong}, false},
    };
    for (const auto& c : cases) {
        frmSBC& f = open_from_tab(kIeee488);
        f.txtSnPassword->setFocus();
        ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == f.txtSnPassword; }));
        for (const QString& text : c.texts) {
            QTest::keyClick(f.txtSnPassword, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(f.txtSnPassword, text);
            QTest::keyClick(f.txtSnPassword, Qt::Key_Return);
            ASSERT_TRUE(f.CheckingAccessCode()) << c.texts.join(u' ').toStdString();
        }
        EXPECT_EQ(unlocked(f), c.opens) << c.texts.join(u' ').toStdString();
        w_->mnuSBC->trigger();
    }
}

// A run that cuts a character outside the basic plane in two is no text typed: its lone half
// reads as a replacement character, which a code may hold.
TEST_F(SbcIdentity, HalfACharacterIsNeverPartOfTheCode) {
    const struct {
        QString code;
        QString typed;
        bool opens;
    } cases[] = {
        {QStringLiteral("a\uFFFD"), QStringLiteral("a\U0001F600"), false},
        {QStringLiteral("a?"), QStringLiteral("a\U0001F600"), false},
        {QStringLiteral("?a"), QStringLiteral("\U0001F600a"), false},
        {QStringLiteral("\uFFFDa"), QStringLiteral("\U0001F600a"), false},
        {QStringLiteral("a\uFFFD"), QStringLiteral("\U0001F600a\uFFFD"), true},
        {QStringLiteral("\U0001F600a"), QStringLiteral("x\U0001F600a\U0001F600"), true},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(access_code::Store(c.code, 1000));
        frmSBC& f = open_from_tab(kIeee488);
        f.txtSnPassword->setFocus();
        ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == f.txtSnPassword; }));
        QGuiApplication::clipboard()->setText(c.typed);
        QTest::keyClick(f.txtSnPassword, Qt::Key_V, Qt::ControlModifier);
        ASSERT_EQ(f.txtSnPassword->text(), c.typed);
        QTest::keyClick(f.txtSnPassword, Qt::Key_Return);
        EXPECT_EQ(unlocked(f), c.opens) << c.typed.toStdString();
        w_->mnuSBC->trigger();
    }
}

TEST_F(SbcIdentity, TheCodeIsReadFromATerminalWithoutEcho) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    QProcess morvane;
    morvane.setStandardInputFile(QString::fromLocal8Bit(ptsname(master)));
    morvane.setProcessChannelMode(QProcess::SeparateChannels);
    morvane.setReadChannel(QProcess::StandardError);
    morvane.start(QStringLiteral(MORVANE_PROGRAM), {QStringLiteral("--set-access-code")});
    ASSERT_TRUE(morvane.waitForStarted());
    ASSERT_TRUE(morvane.waitForReadyRead(10000)) << "the prompt";
    EXPECT_EQ(morvane.readAllStandardError(), "Access code: ");
    const QByteArray line = kCode.toUtf8() + "\n";
    ASSERT_EQ(write(master, line.constData(), line.size()), line.size());
    ASSERT_TRUE(morvane.waitForFinished(20000));
    EXPECT_EQ(morvane.exitCode(), 0) << morvane.readAllStandardError().toStdString();
    // What the terminal shows back: nothing of the code.
    QByteArray echoed;
    char buf[256];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        echoed.append(buf, n);
    }
    close(master);
    EXPECT_FALSE(echoed.contains(kCode.toUtf8())) << echoed.toStdString();
    EXPECT_TRUE(access_code::Opens(access_code::Load(), kCode));
}

TEST_F(SbcIdentity, TheSerialNumberIsSentByteForByteOrRefused) {
    ASSERT_FALSE(access_code::Store(kCode, 1000));
    frmSBC& f = open_from_tab(kRs232);
    enter(f, kCode);
    ASSERT_TRUE(unlocked(f));
    const struct {
        const char* typed;
        const char* sent;  // nullptr: refused
    } cases[] = {
        {"00/0000", ":CALibrate:PICSerialNumber 00/0000\r"},
        {"100/0001", nullptr},
        {"12/10000", nullptr},
        {"12-0415", nullptr},
        {"12/04a5", nullptr},
        {"12/0415/9", ":CALibrate:PICSerialNumber 12/0415/9\r"},
        {" 07/0415 ", ":CALibrate:PICSerialNumber 07/0415\r"},
        {"1/5", ":CALibrate:PICSerialNumber 1/5\r"},
        {"99/9999", ":CALibrate:PICSerialNumber 99/9999\r"},
        {"-1/5", nullptr},
        {"/5", nullptr},
        {"1e1/ 2.5", ":CALibrate:PICSerialNumber 1e1/ 2.5\r"},
        {"&H1/5", nullptr},
    };
    for (const auto& c : cases) {
        type(f.txtSN, QLatin1String(c.typed));
        board_received();
        ui_.boxes.clear();
        click(f.cmdSetSN);
        EXPECT_EQ(board_received(), c.sent ? c.sent : "") << c.typed;
        EXPECT_EQ(ui_.prompts(),
                  QStringList(c.sent ? "New serial number sent." : "Syntax Error.  Send Canceled"))
            << c.typed;
    }
    // The board keeps the last one over a power cycle and names it in its identification.
    type(f.txtSN, QStringLiteral("08/1234"));
    click(f.cmdSetSN);
    control("board power-cycle");
    QString command = QStringLiteral("*IDN?"), reply;
    f.OutputToSbc(command);
    f.InputFromSbc(reply);
    EXPECT_TRUE(reply.endsWith(QLatin1String(",08/1234"))) << reply.toStdString();
}

TEST_F(SbcIdentity, TheNetworkAddressOrError) {
    for (int tab : {kRs232, kIeee488, kTcpIp1}) {
        frmSBC& f = open_from_tab(tab);
        board_received();
        click(f.cmdGetTcpip);
        EXPECT_EQ(f.lblTcpip->text(), "192.168.0.50") << tab;
        EXPECT_NE(board_received().find("TCPIP?\r"), std::string::npos);
        control("board mute on");
        click(f.cmdGetTcpip);
        EXPECT_EQ(f.lblTcpip->text(), "error") << tab;
        control("board mute off");
        w_->mnuSBC->trigger();
    }
    // A link error: the standard box, the label as it was.
    frmSBC& f = open_from_tab(kRs232);
    w_->cmdDisconnect_Click(kRs232);
    click(f.cmdGetTcpip);
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_TRUE(ui_.boxes[0].prompt.startsWith(QLatin1String("8018\r\n")));
    EXPECT_EQ(f.lblTcpip->text(), "000.000.000.000");
}

}  // namespace
}  // namespace morvane::testing
