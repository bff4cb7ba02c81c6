#include "mainwindow.h"

#include "configuration.h"
#include "globals.h"
#include "installationlock.h"
#include "processtools.h"
#include "singleinstancechecker.h"
#include "ui_mainwindow.h"
#include "updateengine.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The images live in a static library; naming their registration here keeps the linker from
// dropping it from every program that shows the window.
static void initImages()
{
    Q_INIT_RESOURCE(update_images);
}

namespace {
const QString FORCE_UPDATE_FILE = QStringLiteral("qf3_force_update");
const QString FORCE_UPDATE_CHECK_FILE = QStringLiteral("qf3_force_update_check");

const int START_NEXT_DELAY_MS = 1000;

// Set while the "Update" box of a cancelled update is open, so that a second cancel report
// arriving inside its event loop does not stack another box on it.
bool s_cancelBoxOpen = false;

QString errorTitle()
{
    return QCoreApplication::translate("QObject", "Error");
}

QString markerPath(const QString& name)
{
    return QDir::tempPath() + "/" + name;
}

// Creates the marker, or empties it when it is already ours. In a shared /tmp another user may
// have put a link or a file of their own under the name first: a link is never followed (it would
// let them truncate any file of ours), and anything but our own regular file is left untouched.
// Where hard links are not protected, they can also give the name to one of our own files; a
// marker has only its one name, so a file with more links is not a marker and is not emptied.
bool touchOwnMarker(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat st;
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return ours;
}

QString makerNotice()
{
    const QString url = QStringLiteral(UPDATE_MAKER_URL);
    return QString("<small>%1 <a href=\"%2\">%3</a></small>")
        .arg(QString::fromUtf8(UPDATE_MAKER_NOTICE).toHtmlEscaped(), url.toHtmlEscaped(),
             QUrl(url).host().toHtmlEscaped());
}
}  // namespace

MainWindow::MainWindow(Configuration* config, SingleInstanceChecker* guard, InstallationLock* lock)
    : QWidget(nullptr)
    , m_ui(new Ui_MainWindow)
    , m_config(config)
    , m_engine(new UpdateEngine(config, this))
    , m_installationLock(lock)
    , m_finished(false)
    , m_closing(false)
    , m_started(false)
    , m_rebootPending(false)
{
    g_mainWindow = this;
    connect(m_engine, &UpdateEngine::error, this, &MainWindow::onEngineError);
    connect(m_engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_engine, &UpdateEngine::updateProgress, this,
            [this](qreal progress) { m_ui->totalProgressBar->setValue(int(progress * 1000.0)); });
    connect(m_engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);

    initImages();
    m_ui->setupUi(this);
    m_ui->copyrightLabel->setText(makerNotice());

    // Queued: the form's toggled() has shown the text by then and it has been laid out.
    connect(
        m_ui->detailsButton, &QPushButton::clicked, this,
        [this] {
            if (m_ui->outputTextEdit->isVisible()) {
                QScrollBar* bar = m_ui->outputTextEdit->verticalScrollBar();
                bar->setValue(bar->maximum());
            }
        },
        Qt::QueuedConnection);

    m_ui->banner->setUrl(QStringLiteral(UPDATE_MAKER_URL));
    m_ui->quillfernLabel->setUrl(QStringLiteral(UPDATE_MAKER_URL));
    m_ui->quillfernLabel->hide();
    m_ui->outputTextEdit->hide();
    // The details only ever grow; an undo record of every line appended would double what a
    // release of many thousand files costs in memory there.
    m_ui->outputTextEdit->setUndoRedoEnabled(false);
    m_ui->outputTextEdit->installEventFilter(this);

    if (m_installationLock)
        m_installationLock->setParent(this);
    if (guard)
        guard->setParent(this);
    else
        guard = new SingleInstanceChecker(this);
    connect(guard, &SingleInstanceChecker::otherInstanceActivate, this, [this](const QString& text) {
        if (text == "#") {
            raise();
            activateWindow();
        }
    });

    connect(m_config, &Configuration::fatalError, this, &MainWindow::onConfigurationFatalError);
    connect(m_config, &Configuration::ready, this, &MainWindow::onStartUpdate);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.width() / 2 - width() / 2, available.height() / 2 - height() / 2);
    }
}

MainWindow::~MainWindow()
{
    if (g_mainWindow == this)
        g_mainWindow = nullptr;
    delete m_ui;
}

void MainWindow::onEngineError(const QString& text)
{
    onAppendText(text);
    QMessageBox::critical(this, errorTitle(), text, QMessageBox::Ok);
}

void MainWindow::onConfigurationFatalError(const QString& text)
{
    QMessageBox::critical(this, errorTitle(), text, QMessageBox::Ok);
    QCoreApplication::exit(1);
}

void MainWindow::onFatalError(QString text)
{
    QMessageBox::critical(this, errorTitle(), text, QMessageBox::Ok);
    QCoreApplication::exit(2);
}

void MainWindow::onAppendText(QString text)
{
    // In the text edit every line is a block with its own layout, several times the size of its
    // text, and a release of many thousand files sends two lines for each. Nobody reads them
    // while the details are folded away, so until then they wait as bare text.
    if (m_ui->outputTextEdit->isHidden()) {
        keepPendingLine(text);
        return;
    }
    m_ui->outputTextEdit->append(text);
}

// A line is kept as UTF-8, or as its UTF-16 units when it holds a lone surrogate, which UTF-8
// cannot carry, or begins with U+FEFF, which Qt's UTF-8 decoder takes for a byte-order mark and
// drops; the lowest bit of the length word tells which.
void MainWindow::keepPendingLine(const QString& text)
{
    const bool utf8 = text.isValidUtf16() && !text.startsWith(QChar(0xFEFF));
    const QByteArray bytes = utf8
        ? text.toUtf8()
        : QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * int(sizeof(QChar)));
    const quint32 word = quint32(bytes.size()) << 1 | (utf8 ? 0u : 1u);
    m_pendingLines.append(reinterpret_cast<const char*>(&word), sizeof word);
    m_pendingLines.append(bytes);
}

void MainWindow::appendPendingLines()
{
    if (m_pendingLines.isEmpty())
        return;
    const QByteArray pending = std::exchange(m_pendingLines, QByteArray());
    QTextEdit* edit = m_ui->outputTextEdit;
    // Each line goes in through append(), so that one that looks like rich text is taken as such,
    // exactly as if it had come while the details were shown. Inside one edit block the document
    // is laid out once for them all instead of once a line.
    QTextCursor block(edit->document());
    block.beginEditBlock();
    const char* at = pending.constData();
    const char* const end = at + pending.size();
    while (at < end) {
        quint32 word;
        std::memcpy(&word, at, sizeof word);
        at += sizeof word;
        const int size = int(word >> 1);
        if (word & 1u) {
            QString line(size / int(sizeof(QChar)), Qt::Uninitialized);
            std::memcpy(line.data(), at, size_t(size));
            edit->append(line);
        } else {
            edit->append(QString::fromUtf8(at, size));
        }
        at += size;
    }
    block.endEditBlock();
    // The text edit takes its scroll range from the layout's size reports, and the layout makes
    // those of a change this large from timers, after the queued scroll to the end would have
    // run. The size asked for here is that of the whole text laid out.
    QAbstractTextDocumentLayout* layout = edit->document()->documentLayout();
    emit layout->documentSizeChanged(layout->documentSize());
}

QString MainWindow::detailsText()
{
    appendPendingLines();
    return m_ui->outputTextEdit->toPlainText();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Sent as the details are unfolded, before they are painted and before the queued scroll to
    // their end.
    if (watched == m_ui->outputTextEdit && event->type() == QEvent::ShowToParent)
        appendPendingLines();
    return QWidget::eventFilter(watched, event);
}

void MainWindow::refuseUpdate(const QString& reason)
{
    m_refusal = reason;
    // From the event loop: the box's own loop must not run inside start-up.
    QTimer::singleShot(0, this, [this, reason] {
        onAppendText(reason);
        onFatalError(reason);
    });
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << (m_finished ? "true" : "false") << (m_started ? "true" : "false");
    if (!m_refusal.isEmpty()) {
        qDebug() << "Not starting the update:" << m_refusal;
        return;
    }
    if (m_finished || m_started)
        return;
    if (m_engine->isActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_config->m_ready) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (m_engine->initialize()) {
        qDebug() << "Update engine initialized";
        m_started = true;
        m_engine->startUpdate();
    }
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_finished = true;
    if (m_rebootPending) {
        // A restart was asked for while the update ran, and the program waited for the update to
        // end before quitting (and for the user's answer, when the question is still open).
        if (m_closing && !m_askingReboot)
            QCoreApplication::quit();
        return;
    }
    QTimer::singleShot(START_NEXT_DELAY_MS, this, [this] {
        if (m_config->m_clientUpdate == ClientProduct) {
            if (!ProcessTools::startQf3Client(m_config->m_installDir)) {
                onHandOverFailed(tr("The update is installed, but the Quillfern client could not be started (%1).")
                                     .arg(m_config->m_installDir + "/" + Configuration::clientRunScriptName()));
                return;
            }
            close();
        } else {
            onStartNewUpdater();
        }
    });
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    const QStringList args = {"--clientupdate", defaultClientType(ClientProduct), QString::number(m_config->m_version),
                              m_config->m_versionString.isEmpty() ? QString("#") : m_config->m_versionString};
    // The new updater inherits the installation's lock as it starts: no other updater can take
    // the installation between our end and its start, however slow that is.
    const auto start = [this, &args] { return ProcessTools::startClientUpdater(m_config->m_tempDir, args); };
    if (!(m_installationLock ? m_installationLock->handOver(start) : start())) {
        onHandOverFailed(tr("The new updater could not be started (%1).").arg(m_config->m_tempDir + "/update"));
        return;
    }
    close();
}

void MainWindow::onHandOverFailed(const QString& text)
{
    // Nothing runs after us: the user has to hear of it, and the run does not end as a success.
    onAppendText(text);
    onFatalError(text);
}

void MainWindow::onUpdateCanceled()
{
    if (m_closing) {
        // Quitting now would also end the restart question's own event loop and lose the answer.
        if (!m_askingReboot)
            QCoreApplication::quit();
        return;
    }
    m_finished = false;
    m_engine->resetAfterCancel();
    onAppendText(tr("Update cancelled"));
    m_ui->totalProgressBar->setValue(0);
    if (s_cancelBoxOpen)
        return;
    s_cancelBoxOpen = true;
    QMessageBox::critical(this, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."),
                          QMessageBox::Ok);
    s_cancelBoxOpen = false;
}

void MainWindow::onTerminationRequested()
{
    qDebug() << "onTerminationRequested";
    // Nobody is left to answer a restart question: it ends as if closed, once whatever ends the
    // program below ends its event loop too.
    m_askingReboot = false;
    if (!m_engine->isActive()) {
        QCoreApplication::quit();
        return;
    }
    if (m_closing)
        return;
    // As a confirmed close: the tree cancels (the replacement rolls back, or, once it has
    // committed, the release's deletes end first; a running install command is stopped), and
    // onUpdateCanceled ends the program once the engine reports it.
    m_closing = true;
    m_engine->cancelUpdate();
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    m_rebootPending = true;
    // Whatever the answer, the update ends here. It is cancelled before the question is asked:
    // the question's event loop would otherwise let the update go on and replace files while
    // the user reads. Quitting in the middle of the update could leave the installation half
    // replaced, so the program ends once the engine reports the end (its rollback done). The
    // question counts as open from here: a cancel can end the update at once, and quitting then
    // would close the question before the user could answer it.
    m_askingReboot = true;
    if (m_engine->isActive()) {
        m_closing = true;
        m_engine->cancelUpdate();
    }
    const auto answer =
        QMessageBox::question(this, tr("Confirm reboot"),
                              tr("<p>A computer restart is required to proceed with the client update. If you do not "
                                 "reboot now, the Quillfern update will be cancelled.</p><p>Do you want to reboot "
                                 "now?</p>"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    m_askingReboot = false;
    if (answer == QMessageBox::Yes) {
        write_force_update_file(FORCE_UPDATE_FILE);
        QApplication::beep();
    } else {
        write_force_update_file(FORCE_UPDATE_CHECK_FILE);
    }
    if (m_engine->isActive())
        return;
    QCoreApplication::quit();
}

void MainWindow::updateHeaderText()
{
    QString channel;
    switch (m_config->m_channel) {
    case Stable:
        channel = tr("Stable");
        break;
    case Beta:
        channel = tr("Beta");
        break;
    case Alpha:
        channel = tr("Alpha");
        break;
    default:
        break;
    }
    QString text;
    // The version text comes from the command line or the version server: text, not markup.
    if (!m_config->m_versionString.isEmpty()) {
        text += "<div style=\"font-weight:bold;font-size:large\">" +
            tr("Update to Quillfern %1").arg(m_config->m_versionString.toHtmlEscaped()) + "</div>";
    }
    text += "<div style=\"margin-top:0.2em\">" + tr("You are currently on <strong>%1 channel</strong>.").arg(channel) +
        "</div>";
    text += "<div style=\"margin-top:0.2em;font-style:italic\">" +
        (m_config->m_clientUpdate != UpdaterProduct ? tr("Step two: Updating Quillfern client")
                                                    : tr("Step one: Updating updater")) +
        "</div>";
    m_ui->versionLabel->setText(text);
}

void MainWindow::write_force_update_file(const QString& name)
{
    if (!touchOwnMarker(markerPath(name))) {
        onAppendText("Failed to store force update notice");
        qDebug() << "Failed to store force update notice";
    }
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_config->m_clientUpdate;
    if (m_config->m_clientUpdate != UpdaterProduct)
        return;
    QFile::remove(markerPath(FORCE_UPDATE_FILE));
    QFile::remove(markerPath(FORCE_UPDATE_CHECK_FILE));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!m_engine->isActive()) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_closing)
        return;
    const auto answer = QMessageBox::question(this, tr("Question"),
                                              tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) {
        m_closing = true;
        m_engine->cancelUpdate();
    }
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    const int h = m_ui->versionLabel->height();
    m_ui->quillfernLabel->setMaximumWidth(h);
    m_ui->quillfernLabel->setMaximumHeight(h);
    m_ui->quillfernLabel->show();
}
