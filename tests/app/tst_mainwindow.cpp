// The window on the offscreen platform: its form, the progress mapping, the header, the details,
// every message box (answered by BoxAnswerer), the exit codes of the event loop, the markers and
// the hand-over. Runs that need a real update use a release on the local fault server.
#include "mainwindow.h"

#include "configuration.h"
#include "globals.h"
#include "maintaskspecification.h"
#include "singleinstancechecker.h"
#include "updateengine.h"

#include "boxanswerer.h"
#include "clientstart.h"
#include "eventdrain.h"
#include "faultserver.h"
#include "fileutil.h"
#include "isolatedenv.h"
#include "qtfiles.h"
#include "recorderscript.h"
#include "releasefixture.h"

#include <QDesktopServices>
#include <QImageReader>
#include <QLabel>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::IsolatedEnv;
using testsupport::readBytes;
using testsupport::writeBytes;

namespace {
// The release number shared by every fixture, by each configuration that makeWindow builds, and by
// the hand-over arguments expected in successHandsOver. init removes the directory srv()/7301
// before each test, so no release published by one test is served in the next.
constexpr int VERSION = 7301;
// The default bound for runApplication: 120000 ms, or two minutes. Tests whose run should end
// quickly pass a shorter bound.
constexpr int LOOP_LIMIT_MS = 120000;

// Compared in full with the text of the Update box that appears after an update fails on its own,
// with no user involved.
const QString CANCEL_TEXT = QStringLiteral("Update cancelled. Push \"Details\" to check reasons.");
// Compared character for character with the restart confirmation. A change to the wording or the
// markup in the window must be made here as well.
const QString REBOOT_TEXT = QStringLiteral(
    "<p>A computer restart is required to proceed with the client update. If you do not reboot now, the Quillfern "
    "update will be cancelled.</p><p>Do you want to reboot now?</p>");
// The close question's text. It is asked only while an update runs; closeWhileIdleEndsAtOnce
// expects no box at all.
const QString ABORT_TEXT = QStringLiteral("<p>Update in progress.</p><p>Are you sure you want to abort?</p>");

// Runs the application's event loop the way main does, with kick as its first event, and returns
// its exit code; -99 when it did not end within the bound.
int runApplication(const std::function<void()>& kick, int limitMs = LOOP_LIMIT_MS)
{
    // The limit lives in this stack frame and is destroyed when exec returns. A run that ends by
    // itself therefore never sees the -99.
    QTimer limit;
    limit.setSingleShot(true);
    // exit makes exec return -99, so a hang is told apart from any exit code the window chooses
    // (0, 1 or 2 in these tests).
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
    limit.start(limitMs);
    // A zero-time single shot runs only after exec has started its loop. Any exit or quit that
    // kick causes then reaches a running loop, as it would in main, instead of being lost before
    // exec.
    QTimer::singleShot(0, kick);
    // exec blocks until the window, the kick or the limit ends the loop. Its return value is the
    // exit code that the tests compare.
    return QApplication::exec();
}

// What the program says through Qt's messages (from any thread), kept for the test and passed on
// to the handler that was there before.
QMutex g_messagesMutex;
// Every message text since the last init, in arrival order. It is guarded by g_messagesMutex
// because pool threads log too.
QStringList g_messages;
// The handler that was installed before recordMessage. It is kept both to forward to and to
// restore in cleanupTestCase.
QtMessageHandler g_previousHandler = nullptr;

// The lock is taken only around the append and released before forwarding, so the previous handler
// never runs while this mutex is held.
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    {
        QMutexLocker lock(&g_messagesMutex);
        g_messages.append(text);
    }
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

// Returns a copy made under the lock, so callers can search it while other threads keep logging.
QStringList recordedMessages()
{
    QMutexLocker lock(&g_messagesMutex);
    return g_messages;
}

// Receives the URLs the desktop would open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // The URLs in the order they arrived. imagesOpenTheMakersSite expects exactly two, one per
    // click.
    QStringList urls;
public slots:
    // Declared as a slot named open because setUrlHandler calls the handler by that name, with the
    // URL as its only argument.
    void open(const QUrl& url) { urls << url.toString(); }
};

}  // namespace

// Each test gets a fresh isolated environment, a configuration and a window built on it. The fault
// server and the message handler are set up once for the whole case. Tests that need a real
// download skip when the server could not be started.
class TestMainWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir m_ServerRoot;
    // Stays null when python3, openssl, gzip or the signing key is missing. haveServer checks for
    // that before any test touches it.
    std::unique_ptr<FaultServer> m_Server;
    std::unique_ptr<IsolatedEnv> m_Env;
    std::unique_ptr<Configuration> m_Config;
    // Holds a raw pointer to *m_Config. cleanup therefore resets the window before the
    // configuration, and the member order gives the same order on destruction.
    std::unique_ptr<MainWindow> m_Window;

    // The directory the fault server serves. ReleaseFixture publishes releases under it.
    QString srv() const { return m_ServerRoot.path(); }
    // The file that recorder scripts write when they are started. It shows whether, and with which
    // arguments, a hand-over ran.
    QString record() const { return m_Env->root() + "/record"; }
    // Found among the window's children rather than held by the test, so it always belongs to the
    // current window.
    UpdateEngine* engine() const { return m_Window->findChild<UpdateEngine*>(); }
    QProgressBar* bar() const { return m_Window->findChild<QProgressBar*>("totalProgressBar"); }
    QTextEdit* details() const { return m_Window->findChild<QTextEdit*>("outputTextEdit"); }
    // Read through the window rather than through details()->toPlainText(). The text edit's
    // document lacks the lines that arrive while the details are folded; this accessor includes
    // them.
    QString detailsText() const { return m_Window->detailsText(); }
    QPushButton* detailsButton() const { return m_Window->findChild<QPushButton*>("detailsButton"); }

    // productKind 1 is step two (updating the client) and 0 is step one (updating the updater), as
    // the header and hand-over rows show. The channel starts as Stable, and tests that need
    // another one overwrite it afterwards.
    void makeWindow(int productKind = 1, const QString& versionString = QString())
    {
        m_Config = std::make_unique<Configuration>();
        m_Config->m_clientUpdate = productKind;
        m_Config->m_clientType = defaultClientType(productKind);
        m_Config->m_version = VERSION;
        m_Config->m_versionString = versionString;
        m_Config->m_channel = Stable;
        // Constructing the window sets g_mainWindow to it, which formIsAsDesigned checks. cleanup
        // expects the pointer to be null again once the window is gone.
        m_Window = std::make_unique<MainWindow>(m_Config.get());
    }

    // False when the server was never created and also when it has stopped since.
    bool haveServer() const { return m_Server && m_Server->isRunning(); }

    // Whether the window started the client's start script in the installation.
    bool clientStartLogged() const
    {
        // Looks for the window's own log line naming the start script in the configured
        // installation. This is what successHandsOver and clientNotStarted rely on.
        return testsupport::clientStartSaid(recordedMessages(), m_Config->m_installDir + "/qf3client_runscript.sh");
    }

    // For a check, once the event loop has ended, that the client did not start: the window did
    // not start it, and its record is neither there nor being written.
    bool clientNotStarted() const
    {
        // The ".part" check also covers a recorder that has started but not yet finished writing
        // its record.
        return !clientStartLogged() && !QFileInfo::exists(record()) && !QFileInfo::exists(record() + ".part");
    }

    // A client release whose product ini the server never finishes sending: the update runs until
    // it is cancelled.
    bool publishStalledRelease()
    {
        // Kind 1 publishes a client release, so the update this fixture feeds is one of step two.
        ReleaseFixture release(srv(), VERSION, 1);
        release.addPlain("bin", "qf3client_linux_x86", "client 2");
        // True only if both the publish and the fault setup on the product ini's URL succeed.
        // Tests call it inside QVERIFY, so a failure stops them before the window is built.
        return release.publish() && m_Server->fault(release.iniUrlPath(), "stall", 100, "0");
    }

    // Starts the update of the window's configuration; true when the engine runs.
    bool startUpdate()
    {
        // m_ready must be set first; while it is false, onStartUpdate leaves the engine idle until
        // the configuration's ready signal arrives (see updateWaitsForTheConfiguration).
        m_Config->m_ready = true;
        m_Window->onStartUpdate();
        // Read at once after the call, so true means onStartUpdate itself started the engine
        // rather than some later event.
        return engine()->isActive();
    }

private slots:
    void initTestCase()
    {
        // Installed once for the whole case, so messages from every test are recorded. The
        // returned handler is kept both for forwarding and for restoring.
        g_previousHandler = qInstallMessageHandler(recordMessage);
        QVERIFY(m_ServerRoot.isValid());
        // Without all three tools and a signing key, no release can be signed and served. m_Server
        // then stays null and the tests that need it skip.
        if (testsupport::haveTool("python3") && testsupport::haveTool("openssl") && testsupport::haveTool("gzip") &&
            !ReleaseFixture::signingKey().isEmpty()) {
            m_Server = std::make_unique<FaultServer>(srv());
            // Once the prerequisites exist, a server that fails to start fails the whole case
            // instead of silently skipping tests.
            QVERIFY(m_Server->isRunning());
        }
    }

    void cleanupTestCase()
    {
        // The server is stopped before the handler is restored, so anything it logs while stopping
        // is still recorded.
        m_Server.reset();
        qInstallMessageHandler(g_previousHandler);
    }

    void init()
    {
        // Each test gets its own root, app, home and tmp directories. Markers, records and
        // update.ini from one test cannot reach the next.
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
        {
            QMutexLocker lock(&g_messagesMutex);
            // Cleared under the lock, since a pool thread from an earlier test might still be
            // logging.
            g_messages.clear();
        }
        // Makes the window treat the environment's app directory as its own. This is how
        // invalidProxyEndsWithTwo gets its update.ini read, and where
        // terminationWhenNothingRunsQuitsAtOnce points the installation.
        setApplicationDirOverride(m_Env->app());
        if (haveServer()) {
            // Removes whatever the previous test published and clears the server's faults and
            // counters. Without this, a stalled ini or an old release would carry over into the
            // next test.
            QVERIFY(QDir(srv() + "/" + QString::number(VERSION)).removeRecursively());
            QVERIFY(m_Server->clear());
            // Sends the window's downloads to the local server for this test.
            g_downloadBaseUrl = m_Server->baseUrl();
        }
    }

    void cleanup()
    {
        // Destroyed first, while the configuration it points to still exists.
        m_Window.reset();
        // Tests reach the window through g_mainWindow with invokeMethod. A pointer left behind
        // after destruction would send the next test's calls to a deleted object.
        QCOMPARE(g_mainWindow, nullptr);
        m_Config.reset();
        // Delivers the deferred deletions and queued calls left by the test before the directory
        // override and the environment they may use are removed.
        QVERIFY(testsupport::drainEvents());
        setApplicationDirOverride(QString());
        m_Env.reset();
    }

    // ---- form ----

    void formIsAsDesigned()
    {
        makeWindow();
        MainWindow* w = m_Window.get();
        // The constructor registers the window globally. The comparison goes through QObject*
        // because that is the type of g_mainWindow here.
        QCOMPARE(g_mainWindow, static_cast<QObject*>(w));
        QCOMPARE(w->objectName(), QString("MainWindow"));
        QCOMPARE(w->windowTitle(), QString("Quillfern 3 Client Update"));
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // The expected position centres a 486 by 298 rectangle in the available area. On a 1024 by
        // 768 area that gives (512 - 243, 384 - 149) = (269, 235).
        QCOMPARE(w->pos(), QPoint(available.width() / 2 - 486 / 2, available.height() / 2 - 298 / 2));

        auto* version = w->findChild<QLabel*>("versionLabel");
        auto* logo = w->findChild<QLabel*>("quillfernLabel");
        auto* banner = w->findChild<QLabel*>("banner");
        auto* button = w->findChild<QPushButton*>("detailsButton");
        auto* notice = w->findChild<QLabel*>("copyrightLabel");
        QVERIFY(version && logo && banner && bar() && details() && button && notice);
        QCOMPARE(version->alignment(), Qt::AlignLeft | Qt::AlignTop);
        QCOMPARE(bar()->minimum(), 0);
        // The range of 0 to 1000 lets a reported fraction appear in steps of a thousandth;
        // progressMapping checks how fractions land on it.
        QCOMPARE(bar()->maximum(), 1000);
        QCOMPARE(bar()->value(), 0);
        QCOMPARE(bar()->alignment(), Qt::AlignCenter);
        QCOMPARE(details()->maximumHeight(), 100);
        QVERIFY(details()->isReadOnly());
        QVERIFY(details()->tabChangesFocus());
        QCOMPARE(details()->lineWrapMode(), QTextEdit::NoWrap);
        QVERIFY(button->isCheckable());
        QVERIFY(!button->isChecked());
        QCOMPARE(button->text(), QString("Details"));
        QCOMPARE(banner->minimumSize(), QSize(468, 60));
        QCOMPARE(banner->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(logo->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(banner->hasScaledContents() && logo->hasScaledContents());
        // ReturnByValue gives a copy of the pixmap, so its size is that of the embedded image, not
        // of the label.
        QCOMPARE(banner->pixmap(Qt::ReturnByValue).size(), QSize(468, 60));
        QCOMPARE(logo->pixmap(Qt::ReturnByValue).size(), QSize(512, 512));
        QVERIFY(notice->openExternalLinks());
        QVERIFY(notice->text().contains("href=\"" UPDATE_MAKER_URL_FOR_TESTS "\""));

        // Visibility and the final constraints are only meaningful once the window is shown and
        // laid out.
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // Fixed size: the window takes its layout's size and cannot be resized.
        QCOMPARE(w->minimumSize(), w->maximumSize());
        QVERIFY(logo->isVisible());
        QVERIFY(!details()->isVisible());
        // The logo is kept square, with the version label's height as its side, so it grows with
        // the header text.
        QCOMPARE(logo->maximumSize(), QSize(version->height(), version->height()));
    }

    void imagesAreEmbeddedAsMade()
    {
        // ":/" paths read resources compiled into the program, not files on disk.
        QImageReader logo(":/quillfern_logo");
        QCOMPARE(logo.format(), QByteArray("png"));
        const QImage logoImage = logo.read();
        QCOMPARE(logoImage.size(), QSize(512, 512));
        QVERIFY(logoImage.hasAlphaChannel());
        // The top-left pixel must be fully transparent, which also proves the alpha channel was
        // kept when the image was embedded.
        QCOMPARE(qAlpha(logoImage.pixel(0, 0)), 0);  // the corner outside the badge is clear
        QImageReader banner(":/quillfern_banner");
        QCOMPARE(banner.format(), QByteArray("jpeg"));
        QCOMPARE(banner.read().size(), QSize(468, 60));
    }

    void imagesOpenTheMakersSite()
    {
        makeWindow();
        UrlCatcher catcher;
        // The catcher takes both schemes, so the clicks never launch a real browser on the test
        // machine.
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        QDesktopServices::setUrlHandler("http", &catcher, "open");
        m_Window->show();
        QTest::mouseClick(m_Window->findChild<QLabel*>("banner"), Qt::LeftButton);
        // A right click on the logo must open the site as well as a left click on the banner.
        QTest::mouseClick(m_Window->findChild<QLabel*>("quillfernLabel"), Qt::RightButton);
        // The handlers are removed before the comparison, so a failing comparison cannot leave the
        // catcher installed for later tests.
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
        QCOMPARE(catcher.urls, QStringList({UPDATE_MAKER_URL_FOR_TESTS, UPDATE_MAKER_URL_FOR_TESTS}));
    }

    // ---- progress and header ----

    void progressMapping_data()
    {
        // A sequence of fractions emitted in order; only the bar's value after the last one is
        // checked.
        QTest::addColumn<QList<double>>("reports");
        QTest::addColumn<int>("shown");
        // 0.4567 times 1000 is 456.7, shown as 456: the value is truncated, not rounded.
        QTest::newRow("truncated") << QList<double>{0.4567} << 456;
        QTest::newRow("all done") << QList<double>{0.3, 1.0} << 1000;
        QTest::newRow("just below the next step") << QList<double>{0.9999} << 999;
        // 1.15 is above the end and changes nothing, so the bar keeps the 500 set by the 0.5
        // before it.
        QTest::newRow("past the end is ignored") << QList<double>{0.5, 1.15} << 500;
        // A value past the end does not block later reports: the 1.0 after it still fills the bar
        // to 1000.
        QTest::newRow("the final report after passing the end") << QList<double>{0.5, 1.15, 1.0} << 1000;
        QTest::newRow("nothing yet") << QList<double>{0.0} << 0;
    }

    void progressMapping()
    {
        QFETCH(QList<double>, reports);
        QFETCH(int, shown);
        makeWindow();
        // Emitted on the test's own thread, so the window's slot runs before emit returns and the
        // bar can be read without waiting.
        for (double r : reports)
            emit engine()->updateProgress(r);
        QCOMPARE(bar()->value(), shown);
    }

    void header_data()
    {
        QTest::addColumn<QString>("versionString");
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("html");
        // The italic step line: "two" for product kind 1 and "one" for kind 0.
        const QString step2 =
            "<div style=\"margin-top:0.2em;font-style:italic\">Step two: Updating Quillfern client</div>";
        const QString step1 = "<div style=\"margin-top:0.2em;font-style:italic\">Step one: Updating updater</div>";
        // Builds the line that names the channel. The name comes from the channel value and is
        // followed by " channel" inside the strong element.
        const auto channelLine = [](const QString& name) {
            return "<div style=\"margin-top:0.2em\">You are currently on <strong>" + name + " channel</strong>.</div>";
        };
        QTest::newRow("version text, Beta, step two")
            << "3.2.1" << int(Beta) << 1
            << "<div style=\"font-weight:bold;font-size:large\">Update to Quillfern 3.2.1</div>" + channelLine("Beta") +
                step2;
        // With an empty version text, the bold "Update to" line is left out entirely; the header
        // starts with the channel line.
        QTest::newRow("no version text, Stable, step one") << "" << int(Stable) << 0 << channelLine("Stable") + step1;
        QTest::newRow("Alpha") << "" << int(Alpha) << 1 << channelLine("Alpha") + step2;
        // A channel value the window does not know gives an empty name, leaving " channel" alone
        // inside the strong element.
        QTest::newRow("unknown channel") << "" << 7 << 0 << channelLine("") + step1;
        // The version text is escaped: < and > become entities and & becomes &amp;, so the "&amp;"
        // typed in the row comes out as "&amp;amp;".
        QTest::newRow("version text is text, not markup")
            << "<img src=x onerror=1>&amp;" << int(Stable) << 1
            << "<div style=\"font-weight:bold;font-size:large\">Update to Quillfern &lt;img src=x "
               "onerror=1&gt;&amp;amp;</div>" +
                channelLine("Stable") + step2;
    }

    void header()
    {
        QFETCH(QString, versionString);
        QFETCH(int, channel);
        QFETCH(int, kind);
        QFETCH(QString, html);
        // makeWindow sets Stable, so the row's channel is written afterwards and the header is
        // rebuilt by an explicit call.
        makeWindow(kind, versionString);
        m_Config->m_channel = channel;
        m_Window->updateHeaderText();
        QCOMPARE(m_Window->findChild<QLabel*>("versionLabel")->text(), html);
    }

    // ---- details ----

    void detailsShowTheEndAndHideAgain()
    {
        makeWindow();
        QStringList lines;
        // Sixty lines overflow the text edit, whose height is at most 100, so the scroll bar has a
        // range to check against.
        for (int i = 0; i < 60; ++i)
            lines << QString("line %1").arg(i);
        for (const QString& line : lines)
            emit engine()->message(line);
        m_Window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
        // The button is checkable: this click checks it and shows the details, and the second
        // click at 364 hides them again.
        QTest::mouseClick(detailsButton(), Qt::LeftButton);
        QVERIFY(details()->isVisible());
        QCOMPARE(details()->toPlainText(), lines.join('\n'));
        // The lines are kept once: no undo record of them (a release of many thousand files
        // sends a line for each).
        QCOMPARE(details()->document()->availableUndoSteps(), 0);
        QScrollBar* scroll = details()->verticalScrollBar();
        // QTRY because the scroll to the end takes effect only after the layout events that the
        // show and the click queue.
        QTRY_VERIFY(scroll->maximum() > 0 && scroll->value() == scroll->maximum());
        QTest::mouseClick(detailsButton(), Qt::LeftButton);
        QVERIFY(!details()->isVisible());
    }

    // Folded away, the lines stay out of the text edit's document, which would lay out every one
    // of them; unfolding puts them in, in order after what it already showed, and shows the end:
    // of a first batch large enough that the text is laid out in steps, and of a small one after.
    void foldedDetailsKeepTheirLinesUntilUnfolded()
    {
        makeWindow();
        m_Window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
        QTextDocument* document = details()->document();
        QScrollBar* scroll = details()->verticalScrollBar();
        QStringList shown;
        int next = 0;
        // First a batch of 10000 lines, large enough that the text is laid out in steps, then a
        // batch of 50 appended to what the first round already showed.
        for (int count : {10000, 50}) {
            const int blocksBefore = document->blockCount();
            const QString textBefore = document->toPlainText();
            QStringList folded;
            for (int i = 0; i < count; ++i)
                folded << QString("Downloading many/file-%1.dat finished").arg(next++);
            for (const QString& line : folded)
                emit engine()->message(line);
            // While folded, the document must not grow at all, either in blocks or in text.
            QCOMPARE(document->blockCount(), blocksBefore);
            QCOMPARE(document->toPlainText(), textBefore);

            QTest::mouseClick(detailsButton(), Qt::LeftButton);
            QVERIFY(details()->isVisible());
            shown << folded;
            // After unfolding, the document holds every earlier line followed by the new batch in
            // emission order, with none lost or repeated.
            QCOMPARE(document->toPlainText(), shown.join('\n'));
            // Lets the stepwise layout finish before the scroll position is judged.
            QVERIFY(testsupport::drainEvents());
            QCOMPARE(scroll->value(), scroll->maximum());
            // Against the text laid out to its end, not only the scroll range of the moment.
            QTextCursor end(document);
            end.movePosition(QTextCursor::End);
            // The end of the text must lie inside the visible viewport, which checks the actual
            // position and not just the scroll bar's current maximum.
            QVERIFY(details()->viewport()->rect().contains(details()->cursorRect(end)));

            // Unfolded, a line is there at once.
            const QString line = QString("add many/file-%1.dat").arg(next++);
            emit engine()->message(line);
            shown << line;
            QCOMPARE(document->toPlainText(), shown.join('\n'));
            QTest::mouseClick(detailsButton(), Qt::LeftButton);
            QVERIFY(!details()->isVisible());
        }
    }

    // The accessor the driver prints sees the folded lines too, and reading them does not lose or
    // repeat any when the details are unfolded later.
    void detailsTextHoldsTheFoldedLines()
    {
        makeWindow();
        emit engine()->message("first");
        emit engine()->message("second");
        // Lines are readable through the accessor before the details have ever been shown.
        QCOMPARE(detailsText(), QString("first\nsecond"));
        emit engine()->message("third");
        QCOMPARE(detailsText(), QString("first\nsecond\nthird"));
        m_Window->show();
        QTest::mouseClick(detailsButton(), Qt::LeftButton);
        // Reading the text twice and then unfolding must give each line exactly once in the
        // document.
        QCOMPARE(details()->toPlainText(), QString("first\nsecond\nthird"));
    }

    // Whatever a line holds, it ends up in the details as append() puts it when they are shown:
    // text that looks like markup is taken as rich text, a line break starts a paragraph.
    void foldedLinesComeOutAsAppendPutsThem_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("plain") << QStringList{"Downloading bin/qf3client_linux_x86", "add bin/qf3client_linux_x86"};
        QTest::newRow("rich text") << QStringList{"<b>bold</b> &amp; plain", "a < b", "<p>one</p><p>two</p>"};
        // Covers an embedded \n, an empty line, a line that is only \n, \r\n and U+2029, the
        // paragraph separator, which Qt text treats as a block break.
        QTest::newRow("line breaks and empty lines") << QStringList{"a\nb", "", "\n", "c\r\nd", "e\u2029f"};
        QTest::newRow("beyond Latin-1") << QStringList{QString::fromUtf8("Загрузка данные/файл.dat"),
                                                       QString::fromUtf8("文件 \xF0\x9F\x98\x80"),
                                                       QString::fromUtf8("caf\xC3\xA9")};
        QTest::newRow("lone surrogates and noncharacters")
            << QStringList{QString("a") + QChar(0xD800) + "b", QString(QChar(0xDC00)), QString(QChar(0xFFFE)) + "x",
                           QString(QChar(0xFFFF))};
        // A single 70000-character line, followed by one more line.
        QTest::newRow("one long line") << QStringList{QString(70000, 'x'), "after"};
        // U+FEFF at the start of a line is text here, not a byte-order mark.
        QTest::newRow("leading U+FEFF") << QStringList{QString(QChar(0xFEFF)) + "BOM first", "after"};
        QTest::newRow("only U+FEFF") << QStringList{QString(QChar(0xFEFF)), QString(2, QChar(0xFEFF)), "after"};
        QTest::newRow("U+FEFF inside and at the end")
            << QStringList{QString("a") + QChar(0xFEFF) + "b", QString("c") + QChar(0xFEFF)};
    }

    void foldedLinesComeOutAsAppendPutsThem()
    {
        QFETCH(QStringList, lines);
        makeWindow();
        // The reference text edit is set up like the details (read-only, no wrap, no undo) and
        // filled with append(). Its result is what the folded lines must match once shown.
        QTextEdit reference;
        reference.setReadOnly(true);
        reference.setLineWrapMode(QTextEdit::NoWrap);
        reference.setUndoRedoEnabled(false);
        reference.append("before");
        for (const QString& line : lines)
            reference.append(line);

        // "before" is emitted while folded; the first unfold puts it into the document and the
        // next click folds again, so the test lines are folded behind existing content.
        emit engine()->message("before");
        m_Window->show();
        QTest::mouseClick(detailsButton(), Qt::LeftButton);
        QTest::mouseClick(detailsButton(), Qt::LeftButton);
        for (const QString& line : lines)
            emit engine()->message(line);
        // One block: only "before" is in the document, and all of the row's lines are still held
        // back.
        QCOMPARE(details()->document()->blockCount(), 1);
        QTest::mouseClick(detailsButton(), Qt::LeftButton);
        QCOMPARE(details()->document()->blockCount(), reference.document()->blockCount());
        // HTML is compared as well as plain text, so the rich-text handling and the formatting
        // must match append() exactly.
        QCOMPARE(details()->toHtml(), reference.toHtml());
        QCOMPARE(details()->toPlainText(), reference.toPlainText());
    }

    // ---- message boxes and exit codes ----

    void engineErrorsStackAndGoToTheDetails()
    {
        makeWindow();
        m_Window->show();
        UpdateEngine* e = engine();
        bool secondSent = false;
        // The callback gets each box and its index. Returning NoButton leaves that box open for
        // now, and a later call for the same box gives its answer.
        BoxAnswerer answerer([&](const BoxAnswerer::Box&, int index) {
            if (index == 0 && !secondSent) {
                // A second error arrives while the first box is open; the first waits.
                secondSent = true;
                // Queued on the engine, so the second error is delivered from inside the first
                // box's own event loop while that box is still open.
                QTimer::singleShot(0, e, [e] { emit e->error("second failure"); });
                return QMessageBox::NoButton;
            }
            return QMessageBox::Ok;
        });
        emit e->error("first failure");
        // Both boxes are shown, in arrival order: the second error is not dropped just because a
        // box is already open.
        QCOMPARE(answerer.boxes().size(), 2);
        QCOMPARE(answerer.boxes()[0].text, QString("first failure"));
        QCOMPARE(answerer.boxes()[1].text, QString("second failure"));
        for (const auto& box : answerer.boxes()) {
            QCOMPARE(box.title, QString("Error"));
            QCOMPARE(box.icon, QMessageBox::Critical);
            QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(box.parent, QString("MainWindow"));
        }
        // Each error is also added to the details, in the same order as the boxes.
        QCOMPARE(detailsText(), QString("first failure\nsecond failure"));
    }

    void fatalErrorsEndTheLoop_data()
    {
        QTest::addColumn<bool>("fromEngine");
        QTest::addColumn<int>("exitCode");
        // The exit code tells the source apart: 2 for a fatal error from the engine, 1 for one
        // from the configuration.
        QTest::newRow("engine") << true << 2;
        QTest::newRow("configuration") << false << 1;
    }

    void fatalErrorsEndTheLoop()
    {
        QFETCH(bool, fromEngine);
        QFETCH(int, exitCode);
        makeWindow();
        m_Window->show();
        BoxAnswerer answerer;
        // Both fatal errors are emitted only once the loop runs, because ending with an exit code
        // needs a running loop.
        const int rc = runApplication([&] {
            if (fromEngine)
                emit engine()->fatalError("engine broke");
            else
                emit m_Config->fatalError("configuration broke");
        });
        QCOMPARE(rc, exitCode);
        QCOMPARE(answerer.titles(), QStringList{"Error"});
        QCOMPARE(answerer.boxes()[0].text, QString(fromEngine ? "engine broke" : "configuration broke"));
        QCOMPARE(answerer.boxes()[0].icon, QMessageBox::Critical);
    }

    void invalidProxyEndsWithTwo()
    {
        // Found while the window is being built, delivered once the loop runs.
        testsupport::writeBytes(m_Env->app() + "/update.ini", "[update]\nproxy=\"http://\"\n");
        makeWindow();
        m_Window->show();
        BoxAnswerer answerer;
        // An empty kick: the queued error alone must end the loop with 2.
        QCOMPARE(runApplication([] {}), 2);
        QCOMPARE(answerer.titles(), QStringList{"Error"});
        QCOMPARE(answerer.boxes()[0].text, QString("'http://' is an invalid proxy specification"));
    }

    void failedUpdateShowsOneBoxAndStays()
    {
        if (!haveServer())
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        // Nothing published: the product ini is not found and the tree fails.
        makeWindow();
        m_Window->show();
        bool closeRequested = false;
        // Only the first Update box requests a close. Closing while idle ends the loop with 0, and
        // each box is answered Ok.
        BoxAnswerer answerer([&](const BoxAnswerer::Box& box, int) {
            if (box.title == "Update" && !closeRequested) {
                closeRequested = true;
                QTimer::singleShot(0, m_Window.get(), &QWidget::close);
            }
            return QMessageBox::Ok;
        });
        const int rc = runApplication([&] { QVERIFY(startUpdate()); });
        QCOMPARE(rc, 0);
        // One Update box exactly: a failure that ends the tree must not be reported twice.
        QVERIFY(answerer.titles().count("Update") == 1);
        const auto update = std::find_if(answerer.boxes().begin(), answerer.boxes().end(),
                                         [](const BoxAnswerer::Box& b) { return b.title == "Update"; });
        QCOMPARE(update->text, CANCEL_TEXT);
        QCOMPARE(update->icon, QMessageBox::Critical);
        // The details end with "Update cancelled" and lack "User aborted update", which tells a
        // failure apart from a cancel by the user.
        QVERIFY(detailsText().endsWith("Update cancelled"));
        QVERIFY(!detailsText().contains("User aborted update"));
        QCOMPARE(bar()->value(), 0);
        QVERIFY(!engine()->isActive());
        // The run made no second attempt.
        m_Window->onStartUpdate();
        QVERIFY(!engine()->isActive());
    }

    void closeWhileRunningAsksFirst()
    {
        if (!haveServer())
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        // The stalled product ini keeps the update running until it is cancelled, which gives the
        // close something to ask about.
        QVERIFY(publishStalledRelease());
        makeWindow();
        m_Window->show();
        QSignalSpy canceled(engine(), &UpdateEngine::updateCanceled);
        int questions = 0;
        BoxAnswerer answerer([&](const BoxAnswerer::Box& box, int) {
            if (box.title != "Question")
                return QMessageBox::Ok;
            // The first question is answered No and a close is queued again. The second is
            // answered Yes and queues one more close, which must raise no box.
            if (++questions == 1) {
                // No: nothing changes; then the user tries again.
                QTimer::singleShot(0, m_Window.get(), &QWidget::close);
                return QMessageBox::No;
            }
            // Yes; further close attempts until the tree has ended are ignored silently.
            QTimer::singleShot(0, m_Window.get(), &QWidget::close);
            return QMessageBox::Yes;
        });
        const int rc = runApplication([&] {
            QVERIFY(startUpdate());
            // Closed right after starting, while the engine is active, so the question comes up at
            // once.
            m_Window->close();
        });
        QCOMPARE(rc, 0);
        // Exactly two questions: the close queued after Yes, while the tree is still ending, asks
        // nothing.
        QCOMPARE(answerer.titles(), QStringList({"Question", "Question"}));
        QCOMPARE(answerer.boxes()[0].text, ABORT_TEXT);
        QCOMPARE(answerer.boxes()[0].buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(answerer.boxes()[0].icon, QMessageBox::Question);
        // Yes cancels the update once, and the details show the user's abort, not the failure
        // text.
        QCOMPARE(canceled.count(), 1);
        QVERIFY(detailsText().contains("User aborted update"));
        QVERIFY(!detailsText().contains("Update cancelled"));
    }

    // Confirmed between two of the release's deletes, after the replacement has committed: the
    // deletes still end, nothing after them runs, and the program ends with 0 as after any cancel.
    void closeConfirmedDuringTheDeletesLetsThemEnd()
    {
        if (!haveServer())
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        // The app directory is the installation that the started update works on, so the files
        // planted here are the ones the release deletes.
        const QString installation = m_Env->app();
        QStringList gone;
        for (int i = 0; i < 20; ++i) {
            // A width of 2 padded with '0' gives gone-00 to gone-19, twenty names.
            gone << QString("gone-%1.txt").arg(i, 2, 10, QChar('0'));
            writeBytes(installation + "/" + gone.last(), "dropped by the new version\n");
        }
        ReleaseFixture release(srv(), VERSION, 1);
        release.addPacked("data", "notes.txt", "notes of the new version\n", true);
        for (const QString& name : qAsConst(gone))
            release.addDelete(name, 0);
        QVERIFY(release.publish());
        makeWindow();
        m_Window->show();
        // The close is asked for as the deletes start, and its question is answered from inside
        // the first deletion: the question's event loop ends with that turn, before the next
        // deletion starts.
        int deleted = 0;
        int deletedWhenConfirmed = -1;
        // Connected with the window as context, so the lambda runs on the window's thread for
        // every engine message, in order.
        connect(engine(), &UpdateEngine::message, m_Window.get(), [&](const QString& text) {
            if (text == "Starting deleting files")
                QTimer::singleShot(0, m_Window.get(), &QWidget::close);
            if (!text.startsWith("Deleted file"))
                return;
            ++deleted;
            // While the question is open it is the active modal widget. Its title confirms it is
            // the close question and not another box.
            auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // deletedWhenConfirmed stays below zero until the first confirmation, so Yes is
            // clicked only once, and the count of deletions at that moment is recorded.
            if (deletedWhenConfirmed < 0 && question && question->windowTitle() == "Question") {
                deletedWhenConfirmed = deleted;
                question->button(QMessageBox::Yes)->click();
            }
        });
        BoxAnswerer answerer([](const BoxAnswerer::Box& box, int) {
            // The answerer leaves the question for the lambda above to click. Any other box would
            // be answered Ok and counted in titles().
            return box.title == "Question" ? QMessageBox::NoButton : QMessageBox::Ok;
        });
        const int rc = runApplication([&] { QVERIFY(startUpdate()); });
        QCOMPARE(rc, 0);
        // No other box, and the question was answered by the test, not by the answerer.
        QVERIFY(answerer.titles().isEmpty());
        // The confirmation must fall strictly between the first and the last deletion; on failure
        // the message shows the recorded count.
        QVERIFY2(deletedWhenConfirmed > 0 && deletedWhenConfirmed < gone.size(),
                 qPrintable(QString::number(deletedWhenConfirmed)));
        // All twenty deletions still ran after the confirmation.
        QCOMPARE(deleted, gone.size());
        for (const QString& name : qAsConst(gone))
            QVERIFY2(!QFileInfo::exists(installation + "/" + name), qPrintable(name));
        QCOMPARE(readBytes(installation + "/notes.txt"), QByteArray("notes of the new version\n"));
        QVERIFY(detailsText().contains("User aborted update"));
        // The run counts as aborted by the user, and no success line follows.
        QVERIFY(!detailsText().contains("Update successfully finished"));
    }

    void closeWhileIdleEndsAtOnce()
    {
        makeWindow();
        m_Window->show();
        BoxAnswerer answerer;
        // Closing while idle ends the loop with 0 and raises no box at all.
        QCOMPARE(runApplication([&] { m_Window->close(); }), 0);
        QVERIFY(answerer.boxes().isEmpty());
    }

    void restartRequestLeavesMarkerAndQuits_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("marker");
        QTest::addColumn<QString>("notMarker");
        // A Yes answer leaves qf3_force_update; a No leaves qf3_force_update_check. The other
        // marker must be absent in each case.
        QTest::newRow("yes") << int(QMessageBox::Yes) << "qf3_force_update"
                             << "qf3_force_update_check";
        QTest::newRow("no") << int(QMessageBox::No) << "qf3_force_update_check"
                            << "qf3_force_update";
    }

    void restartRequestLeavesMarkerAndQuits()
    {
        QFETCH(int, answer);
        QFETCH(QString, marker);
        QFETCH(QString, notMarker);
        makeWindow();
        m_Window->show();
        // The row's int is converted back into the button the answerer returns for every box.
        BoxAnswerer answerer([&](const BoxAnswerer::Box&, int) { return QMessageBox::StandardButton(answer); });
        // The install-command task reaches the window by the slot's signature, from a pool thread.
        const int rc = runApplication(
            [] { QVERIFY(QMetaObject::invokeMethod(g_mainWindow, "onRebootWithConfirmation", Qt::QueuedConnection)); });
        QCOMPARE(rc, 0);
        QCOMPARE(answerer.titles(), QStringList{"Confirm reboot"});
        QCOMPARE(answerer.boxes()[0].text, REBOOT_TEXT);
        QCOMPARE(answerer.boxes()[0].buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(answerer.boxes()[0].defaultButton, QMessageBox::Yes);
        QCOMPARE(answerer.boxes()[0].icon, QMessageBox::Question);
        // The marker lies in the environment's tmp directory and is empty.
        QVERIFY(QFileInfo::exists(m_Env->tmp() + "/" + marker));
        QCOMPARE(QFileInfo(m_Env->tmp() + "/" + marker).size(), 0);
        QVERIFY(!QFileInfo::exists(m_Env->tmp() + "/" + notMarker));
    }

    void restartRequestDuringUpdateCancelsItFirst_data()
    {
        QTest::addColumn<bool>("downloading");
        // The cancel reaches a tree whose first download has not started: it ends a little later,
        // while the question is open.
        QTest::newRow("tree starting") << false;
        // The cancel stops a running download, and the tree ends at once, before the question.
        QTest::newRow("download in flight") << true;
    }

    void restartRequestDuringUpdateCancelsItFirst()
    {
        QFETCH(bool, downloading);
        if (!haveServer())
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        QVERIFY(publishStalledRelease());
        makeWindow();
        m_Window->show();
        QSignalSpy canceled(engine(), &UpdateEngine::updateCanceled);
        if (downloading) {
            QVERIFY(startUpdate());
            // A new fixture for the same version and kind gives the same URL path as the published
            // one, without publishing again.
            const QString iniPath = ReleaseFixture(srv(), VERSION, 1).iniUrlPath();
            // At least one request for the ini means the download is in flight before the loop
            // starts.
            QTRY_VERIFY_WITH_TIMEOUT(m_Server->count(iniPath) >= 1, 20000);
        }
        // Answered at once, the question leaves the update no time to go on: that it was
        // stopped before the user was asked shows only in its state when the question came up.
        bool cancelledWhenAsked = false;
        BoxAnswerer answerer([&](const BoxAnswerer::Box&, int index) {
            if (index == 0)
                cancelledWhenAsked = !engine()->isActive() || engine()->mainTask()->cancelRequested();
            return QMessageBox::Yes;
        });
        const int rc = runApplication([&] {
            if (!downloading)
                QVERIFY(startUpdate());
            QMetaObject::invokeMethod(g_mainWindow, "onRebootWithConfirmation", Qt::QueuedConnection);
        });
        QCOMPARE(rc, 0);
        QCOMPARE(answerer.titles(), QStringList{"Confirm reboot"});
        QVERIFY(cancelledWhenAsked);
        // The loop ended only after the tree had ended, and the answer was the user's.
        QCOMPARE(canceled.count(), 1);
        QVERIFY(!engine()->isActive());
        // Even after a Yes answer, the engine ends in CANCELED, and only the force-update marker
        // is left.
        QCOMPARE(engine()->state(), int(UpdateEngine::CANCELED));
        QVERIFY(QFileInfo::exists(m_Env->tmp() + "/qf3_force_update"));
        QVERIFY(!QFileInfo::exists(m_Env->tmp() + "/qf3_force_update_check"));
    }

    // ---- markers ----

    void markerIsOnlyEverOurOwnFile_data()
    {
        // Each row plants something different under the marker's name before the window writes it.
        QTest::addColumn<QString>("plant");  // what lies under the name before
        QTest::addColumn<bool>("stored");
        QTest::newRow("nothing") << "none" << true;
        QTest::newRow("our own file with content") << "file" << true;
        QTest::newRow("link to a file of ours") << "link" << false;
        QTest::newRow("hard link to a file of ours") << "hardlink" << false;
        QTest::newRow("dangling link") << "dangling" << false;
        QTest::newRow("directory") << "dir" << false;
        QTest::newRow("fifo") << "fifo" << false;
        QTest::newRow("file of another user") << "foreign" << false;
    }

    void markerIsOnlyEverOurOwnFile()
    {
        QFETCH(QString, plant);
        QFETCH(bool, stored);
        // chown to another owner needs root, so this row is skipped for other users.
        if (plant == "foreign" && ::geteuid() != 0)
            QSKIP("needs root to give the file to another user");
        makeWindow();
        const QString path = m_Env->tmp() + "/qf3_force_update";
        const QString precious = m_Env->home() + "/precious";
        writeBytes(precious, "keep me");
        if (plant == "file" || plant == "foreign")
            writeBytes(path, "old content");
        if (plant == "foreign")
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        if (plant == "link")
            QVERIFY(QFile::link(precious, path));
        if (plant == "hardlink")
            QVERIFY(::link(QFile::encodeName(precious).constData(), QFile::encodeName(path).constData()) == 0);
        if (plant == "dangling")
            QVERIFY(QFile::link(m_Env->home() + "/created-through-link", path));
        if (plant == "dir")
            QVERIFY(QDir().mkdir(path));
        if (plant == "fifo")
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);

        // The write must succeed only on a missing name or on a regular file of our own. For every
        // other row it reports a failure.
        m_Window->write_force_update_file("qf3_force_update");
        // precious must be unchanged in every row, whether through a symbolic or a hard link.
        QCOMPARE(readBytes(precious), QByteArray("keep me"));
        // The dangling link's target must not be created by writing through it.
        QVERIFY(!QFileInfo::exists(m_Env->home() + "/created-through-link"));
        if (stored) {
            QVERIFY(QFileInfo(path).isFile());
            // A stored marker is a regular, empty file. In the "file" row its old content is
            // truncated to size 0.
            QCOMPARE(QFileInfo(path).size(), 0);
            QVERIFY(detailsText().isEmpty());
        } else {
            // A refused write adds exactly one line to the details, and a foreign file keeps its
            // content.
            QCOMPARE(detailsText(), QString("Failed to store force update notice"));
            if (plant == "foreign")
                QCOMPARE(readBytes(path), QByteArray("old content"));
        }
    }

    void startRemovesMarkersOnlyInStepOne_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("step one") << 0 << true;
        QTest::newRow("step two") << 1 << false;
    }

    void startRemovesMarkersOnlyInStepOne()
    {
        QFETCH(int, kind);
        QFETCH(bool, removed);
        // Both markers are planted before the window is built.
        writeBytes(m_Env->tmp() + "/qf3_force_update", "");
        writeBytes(m_Env->tmp() + "/qf3_force_update_check", "");
        makeWindow(kind);
        // Called directly. Only kind 0, step one, removes both markers; step two keeps them.
        m_Window->delete_force_update_files();
        QCOMPARE(QFileInfo::exists(m_Env->tmp() + "/qf3_force_update"), !removed);
        QCOMPARE(QFileInfo::exists(m_Env->tmp() + "/qf3_force_update_check"), !removed);
    }

    // ---- start and hand-over ----

    void updateWaitsForTheConfiguration()
    {
        if (!haveServer())
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        QVERIFY(publishStalledRelease());
        makeWindow();
        BoxAnswerer answerer;
        // Not ready: the call that stands in for the start timer must leave the engine idle.
        m_Config->m_ready = false;
        m_Window->onStartUpdate();  // the start timer, before the version reply
        QVERIFY(!engine()->isActive());
        m_Config->m_ready = true;
        // The configuration's ready signal starts the update that was put off.
        emit m_Config->ready();
        QVERIFY(engine()->isActive());
        m_Window->onStartUpdate();  // a later call changes nothing
        // A second onStartUpdate leaves a running update RUNNING and does not restart it.
        QCOMPARE(engine()->state(), int(UpdateEngine::RUNNING));
        engine()->cancelUpdate();
        QTRY_VERIFY(!engine()->isActive());
        // A cancel raises the Update box. QTRY is used because it appears only once the tree has
        // ended.
        QTRY_COMPARE(answerer.titles(), QStringList{"Update"});
    }

    void successHandsOver_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("versionString");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("step two starts the client") << 1 << "" << QStringList();
        QTest::newRow("step one starts the new updater")
            << 0 << "" << QStringList({"--clientupdate", "client_linux_x86", QString::number(VERSION), "#"});
        QTest::newRow("step one with a version text")
            << 0 << "3.2 beta"
            << QStringList({"--clientupdate", "client_linux_x86", QString::number(VERSION), "3.2 beta"});
    }

    void successHandsOver()
    {
        QFETCH(int, kind);
        QFETCH(QString, versionString);
        QFETCH(QStringList, arguments);
        makeWindow(kind, versionString);
        m_Config->m_installDir = m_Env->root() + "/install";
        m_Config->m_tempDir = m_Env->tmp() + "/quillfern_temp_0";
        // Step two starts the client script in the installation, step one the new updater in the
        // temporary directory.
        const QString dir = kind == 1 ? m_Config->m_installDir : m_Config->m_tempDir;
        QVERIFY(writeRecorderScript(dir + (kind == 1 ? "/qf3client_runscript.sh" : "/update"), record()));
        m_Window->show();
        BoxAnswerer answerer;
        // The hand-over ends the loop with 0 and hides the window.
        QCOMPARE(runApplication([&] { emit engine()->updateFinished(); }), 0);
        QVERIFY(!m_Window->isVisible());
        // The recorder runs as a separate process, so its record may appear after the loop has
        // ended.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record()), 20000);
        // The recorded lines are expected to be dir, then the argument count, then each argument;
        // for step two the count is 0.
        QCOMPARE(recordedLines(record()), QStringList({dir, QString::number(arguments.size())}) + arguments);
        QVERIFY(answerer.boxes().isEmpty());
        // The account of the start that the checks of a client not started go by.
        QCOMPARE(clientStartLogged(), kind == 1);
    }

    void failedHandOverIsReported_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("text");
        // INSTALL and WORK are placeholders that are replaced at 908 with the directories of this
        // run.
        QTest::newRow("client script missing") << 1 << false
                                               << "The update is installed, but the Quillfern client could not be "
                                                  "started (INSTALL/qf3client_runscript.sh).";
        QTest::newRow("client script cannot run (noexec)") << 1 << true
                                                           << "The update is installed, but the Quillfern client could "
                                                              "not be started (INSTALL/qf3client_runscript.sh).";
        QTest::newRow("new updater missing") << 0 << false << "The new updater could not be started (WORK/update).";
        QTest::newRow("new updater cannot run (noexec)")
            << 0 << true << "The new updater could not be started (WORK/update).";
    }

    void failedHandOverIsReported()
    {
        QFETCH(int, kind);
        QFETCH(bool, present);
        QFETCH(QString, text);
        makeWindow(kind);
        m_Config->m_installDir = m_Env->root() + "/install";
        m_Config->m_tempDir = m_Env->tmp() + "/quillfern_temp_0";
        QVERIFY(QDir().mkpath(m_Config->m_installDir) && QDir().mkpath(m_Config->m_tempDir));
        text.replace("INSTALL", m_Config->m_installDir).replace("WORK", m_Config->m_tempDir);
        if (present) {
            const QString program =
                kind == 1 ? m_Config->m_installDir + "/qf3client_runscript.sh" : m_Config->m_tempDir + "/update";
            // The present rows put a recorder file at the program's path, written with false this
            // time; the hand-over must still fail and leave no record.
            QVERIFY(writeRecorderScript(program, record(), false));
        }
        m_Window->show();
        BoxAnswerer answerer;
        // A failed hand-over ends with 2, one Error box, the same text at the end of the details,
        // and no record.
        QCOMPARE(runApplication([&] { emit engine()->updateFinished(); }), 2);
        QCOMPARE(answerer.titles(), QStringList{"Error"});
        QCOMPARE(answerer.boxes()[0].text, text);
        QVERIFY(detailsText().endsWith(text));
        QVERIFY(!QFileInfo::exists(record()));
    }

    void restartPendingStartsNothing()
    {
        makeWindow(1);
        m_Config->m_installDir = m_Env->root() + "/install";
        QVERIFY(writeRecorderScript(m_Config->m_installDir + "/qf3client_runscript.sh", record()));
        m_Window->show();
        // The restart question is still open when the update finishes; the answer ends the run.
        BoxAnswerer answerer([&](const BoxAnswerer::Box&, int) {
            // The first box gets updateFinished emitted while it is still open and is left
            // unanswered; the next call for it answers No.
            static bool finished = false;
            if (!finished) {
                finished = true;
                emit engine()->updateFinished();
                return QMessageBox::NoButton;
            }
            return QMessageBox::No;
        });
        QCOMPARE(runApplication([&] { m_Window->onRebootWithConfirmation(); }), 0);
        // The No answer leaves the check marker, as in restartRequestLeavesMarkerAndQuits.
        QVERIFY(QFileInfo::exists(m_Env->tmp() + "/qf3_force_update_check"));
        // The client would have been started within a second of the end; the loop ended before.
        QVERIFY(clientNotStarted());
    }

    // ---- termination signals (SIGTERM, SIGINT, SIGHUP reach onTerminationRequested) ----

    void terminationWhenNothingRunsQuitsAtOnce_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("before the start") << "idle" << QStringList();
        QTest::newRow("after success, before the hand-over") << "finished" << QStringList();
        // After a failure, its Update box is open, unanswered, when the termination arrives.
        QTest::newRow("after a failure, its box open") << "failed" << QStringList({"Update"});
    }

    void terminationWhenNothingRunsQuitsAtOnce()
    {
        QFETCH(QString, situation);
        QFETCH(QStringList, boxes);
        if (situation == "failed" && !haveServer())
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        makeWindow(1);
        // The installation that a started update takes on (the updater's own directory): a start
        // of the client after the update's failure would look for the script there.
        m_Config->m_installDir = m_Env->app();
        QVERIFY(writeRecorderScript(m_Config->m_installDir + "/qf3client_runscript.sh", record()));
        m_Window->show();
        // Nobody answers a box: only the termination can end the run.
        bool requested = false;
        // The first box queues the termination and every box stays unanswered, so only the
        // termination can end the run.
        BoxAnswerer answerer([&](const BoxAnswerer::Box&, int) {
            if (!requested) {
                requested = true;
                QTimer::singleShot(0, m_Window.get(), &MainWindow::onTerminationRequested);
            }
            return QMessageBox::NoButton;
        });
        const int rc = runApplication(
            [&] {
                if (situation == "idle") {
                    m_Window->onTerminationRequested();
                } else if (situation == "finished") {
                    emit engine()->updateFinished();
                    m_Window->onTerminationRequested();
                } else {
                    // Nothing is published, so the update fails and raises its Update box, which
                    // in turn triggers the termination.
                    QVERIFY(startUpdate());  // nothing is published: the update fails
                }
            },
            30000);
        QCOMPARE(rc, 0);
        QCOMPARE(answerer.titles(), boxes);
        // The termination leaves the configured installation unchanged.
        QCOMPARE(m_Config->m_installDir, m_Env->app());
        // Not closed by a hand-over: the client was never started.
        QVERIFY(m_Window->isVisible());
        QVERIFY(clientNotStarted());
    }

    void terminationDuringUpdateCancelsWithoutAsking()
    {
        if (!haveServer())
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        QVERIFY(publishStalledRelease());
        makeWindow();
        m_Window->show();
        QSignalSpy canceled(engine(), &UpdateEngine::updateCanceled);
        BoxAnswerer answerer;
        const int rc = runApplication(
            [&] {
                QVERIFY(startUpdate());
                // Terminating during an update cancels it without asking. The queued second
                // termination must not cancel twice.
                m_Window->onTerminationRequested();
                // Another signal while the tree cancels changes nothing.
                QMetaObject::invokeMethod(m_Window.get(), "onTerminationRequested", Qt::QueuedConnection);
            },
            30000);
        QCOMPARE(rc, 0);
        // No box appears: no question, and no cancel box either.
        QVERIFY(answerer.boxes().isEmpty());
        // The loop ended only after the tree had ended, as after a confirmed close.
        QCOMPARE(canceled.count(), 1);
        QCOMPARE(engine()->state(), int(UpdateEngine::CANCELED));
        // The details record this as a user abort, not as a failure.
        QVERIFY(detailsText().contains("User aborted update"));
        QVERIFY(!detailsText().contains("Update cancelled"));
    }

    void terminationEndsAnOpenRestartQuestion()
    {
        // A restart question is open, unanswered, while the update still winds down: a pre-install
        // command that ignores SIGTERM keeps the tree running until its SIGKILL, seconds later.
        if (!haveServer())
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        const QString running = m_Env->root() + "/command-running";
        ReleaseFixture release(srv(), VERSION, 1);
        release.addPlain("bin", "qf3client_linux_x86", "client 2");
        // The script ignores TERM, creates the running file, then sleeps for 60 seconds, so the
        // tree stays busy until it is killed.
        release.addPlain("bin", "pre.sh", ("#!/bin/sh\ntrap '' TERM\n: > '" + running + "'\nexec sleep 60\n").toUtf8());
        // The command runs before the install, so it is already running when the file appears and
        // the question is asked.
        release.addCommand("preinstall", "pre.sh", {"linux32"});
        QVERIFY(release.publish());
        makeWindow();
        m_Window->show();
        QSignalSpy canceled(engine(), &UpdateEngine::updateCanceled);
        QTimer commandWatch;
        // Checks every 20 ms for the running file; once it exists, the check stops and the restart
        // question is queued.
        connect(&commandWatch, &QTimer::timeout, this, [&] {
            if (QFileInfo::exists(running)) {
                commandWatch.stop();
                QMetaObject::invokeMethod(g_mainWindow, "onRebootWithConfirmation", Qt::QueuedConnection);
            }
        });
        bool requested = false;
        bool activeWhenRequested = false;
        BoxAnswerer answerer([&](const BoxAnswerer::Box&, int) {
            if (!requested) {
                requested = true;
                // Records that the update was still active when the question came up.
                activeWhenRequested = engine()->isActive();
                QTimer::singleShot(0, m_Window.get(), &MainWindow::onTerminationRequested);
            }
            return QMessageBox::NoButton;
        });
        // The bound's own exit code would be lost here: the question's end quits with 0.
        bool unanswered = false;
        QTimer bound;
        bound.setSingleShot(true);
        connect(&bound, &QTimer::timeout, this, [&] { unanswered = true; });
        bound.start(50000);
        const int rc = runApplication(
            [&] {
                QVERIFY(startUpdate());
                commandWatch.start(20);
            },
            60000);
        QVERIFY(!unanswered);
        QCOMPARE(rc, 0);
        QVERIFY(activeWhenRequested);
        QCOMPARE(answerer.titles(), QStringList{"Confirm reboot"});
        QCOMPARE(canceled.count(), 1);
        // The question ended as if the user had closed it.
        QVERIFY(QFileInfo::exists(m_Env->tmp() + "/qf3_force_update_check"));
        QVERIFY(!QFileInfo::exists(m_Env->tmp() + "/qf3_force_update"));
    }

    // ---- single instance ----

    void anotherStartRaisesTheWindow_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("raised");
        // Only the text "#" raises the window; "#x" is received but changes nothing.
        QTest::newRow("hash") << "#" << true;
        QTest::newRow("anything else") << "#x" << false;
    }

    void anotherStartRaisesTheWindow()
    {
        QFETCH(QString, text);
        QFETCH(bool, raised);
        makeWindow();
        m_Window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
        // Another window is made active first, so a raise of the main window can be observed.
        QWidget other;
        other.show();
        other.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &other);
        auto* guard = m_Window->findChild<SingleInstanceChecker*>();
        QVERIFY(guard && guard->isListening());
        QSignalSpy spy(guard, &SingleInstanceChecker::otherInstanceActivate);
        // Sent through the running instance's listener, in the same way as a second start of the
        // program.
        QVERIFY(SingleInstanceChecker::sendToRunningInstance(text));
        QTRY_COMPARE(spy.count(), 1);
        // The raise happens in events after the signal, so they are drained before the active
        // window is checked.
        QVERIFY(testsupport::drainEvents());
        QCOMPARE(QApplication::activeWindow() == m_Window.get(), raised);
    }

    // ---- pictures ----

    // The window at three moments, as the README shows it. UPDATE_WINDOW_PICTURES_DIR names a
    // directory to save them in; without it they are only made and checked.
    void windowPictures()
    {
        // Version 3.2.1 on Beta, step two, gives the full three-line header in the pictures.
        makeWindow(1, "3.2.1");
        m_Config->m_channel = Beta;
        m_Window->updateHeaderText();
        m_Window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
        QList<QPair<QString, QPixmap>> pictures;
        pictures << qMakePair(QString("window-start.png"), m_Window->grab());

        for (const char* line : {"Downloading qf3_client_linux_x86.ini._lzma2_", "Checking signature...",
                                 "Planning the update...", "Downloading 14 files (38.2 MB)", "lib/libcore.so done"})
            emit engine()->message(line);
        // 0.4567 shows as 456 on the bar, as in the "truncated" row of progressMapping.
        emit engine()->updateProgress(0.4567);
        QTest::mouseClick(m_Window->findChild<QPushButton*>("detailsButton"), Qt::LeftButton);
        // Drained so the unfolded details are laid out before the grab.
        QVERIFY(testsupport::drainEvents());
        pictures << qMakePair(QString("window-details.png"), m_Window->grab());

        emit engine()->message("Download of lib/libcore.so failed: connection refused");
        emit engine()->message("Update cancelled");
        emit engine()->updateProgress(0.0);
        QVERIFY(testsupport::drainEvents());
        pictures << qMakePair(QString("window-cancelled.png"), m_Window->grab());

        const QString dir = qEnvironmentVariable("UPDATE_WINDOW_PICTURES_DIR");
        for (const auto& picture : pictures) {
            // Each grab must produce an image, whether or not it is saved.
            QVERIFY(!picture.second.isNull());
            if (!dir.isEmpty())
                QVERIFY(picture.second.save(dir + "/" + picture.first, "PNG"));
        }
        // Unfolding the details makes the fixed-size window taller.
        QVERIFY(pictures[1].second.height() > pictures[0].second.height());
    }

    void takesOverTheGuardOfStartUp()
    {
        // Created before any window, without a parent. The window is expected to take it over as
        // its child.
        auto* guard = new SingleInstanceChecker;
        QVERIFY(guard->isListening());
        m_Config = std::make_unique<Configuration>();
        m_Window = std::make_unique<MainWindow>(m_Config.get(), guard);
        QCOMPARE(guard->parent(), m_Window.get());
        // Given a guard, the window creates none of its own, so exactly one checker remains.
        QCOMPARE(m_Window->findChildren<SingleInstanceChecker*>().size(), 1);
    }
};

// Creates the QApplication that the widgets, exec and the offscreen platform need, then runs every
// private slot as a test.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
