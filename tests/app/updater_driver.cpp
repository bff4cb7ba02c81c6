// The updater program itself (updaterMain), with a hook that the application object runs while it
// is being made, for tst_updatermain. The hook prints what a user would see, as key=value lines:
//   box=<title>|<text>     each message box, answered with Ok, Yes or Abort (DRIVER_ANSWER=no: No),
//                          after DRIVER_ANSWER_AFTER_MS milliseconds (default at once), or once
//                          the file DRIVER_ANSWER_WHEN names exists
//   open=<title>|<text>    with DRIVER_ANSWER_WHEN: a message box is open and waits for the file
//   shown=1                the window has been shown
//   details=<text>         the details text, after DRIVER_MARKER
// and acts like a user or the install-command task:
//   DRIVER_APP_DIR         the updater's directory (instead of the executable's)
//   DRIVER_CLOSE_ON_SHOW   close the window as soon as it is shown
//   DRIVER_MARKER=<name>   once shown, store that force-update marker, print the details and quit
//   DRIVER_LEAVE_FIFO=<p>  as soon as a reader waits on the FIFO p, release it and end the event
//                          loop at once with code 2, the way a fatal error does
//   DRIVER_FATAL_FIFO=<p>  as soon as a reader waits on the FIFO p, release it and hand the
//                          window a fatal error ("driver's fatal error"), as the engine does
#include "globals.h"
#include "mainwindow.h"
#include "updatermain.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
void print(const QString& key, QString value)
{
    std::printf("%s=%s\n", qPrintable(key), qPrintable(value.replace('\n', "\\n")));
    std::fflush(stdout);
}

class UserHook : public QObject
{
public:
    explicit UserHook(QObject* parent)
        : QObject(parent)
    {
        connect(&m_Timer, &QTimer::timeout, this, [this] { look(); });
        m_Timer.start(20);
    }

private:
    void look()
    {
        if (qEnvironmentVariableIsSet("DRIVER_LEAVE_FIFO") && !m_Left) {
            // Opens only once the reader is there; closing lets it read its end.
            const int fd = ::open(qPrintable(qEnvironmentVariable("DRIVER_LEAVE_FIFO")), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                m_Left = true;
                print("left", "1");
                QCoreApplication::exit(2);
                return;
            }
        }
        auto* fatalWindow = qobject_cast<MainWindow*>(g_mainWindow);
        if (qEnvironmentVariableIsSet("DRIVER_FATAL_FIFO") && !m_Fatal && fatalWindow) {
            const int fd = ::open(qPrintable(qEnvironmentVariable("DRIVER_FATAL_FIFO")), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                m_Fatal = true;
                print("fatal", "1");
                // From the event loop, not from inside this look: a later look answers its box.
                QTimer::singleShot(0, fatalWindow,
                                   [fatalWindow] { fatalWindow->onFatalError("driver's fatal error"); });
                return;
            }
        }
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (!box->isVisible())
                return;
            // A user takes a while to read a box; the program goes on meanwhile.
            if (box != m_Box) {
                m_Box = box;
                m_BoxShown.start();
                if (qEnvironmentVariableIsSet("DRIVER_ANSWER_WHEN"))
                    print("open", box->windowTitle() + "|" + box->text());
            }
            if (m_BoxShown.elapsed() < qEnvironmentVariableIntValue("DRIVER_ANSWER_AFTER_MS"))
                return;
            if (qEnvironmentVariableIsSet("DRIVER_ANSWER_WHEN") &&
                !QFileInfo::exists(qEnvironmentVariable("DRIVER_ANSWER_WHEN")))
                return;
            print("box", box->windowTitle() + "|" + box->text());
            const bool no = qEnvironmentVariable("DRIVER_ANSWER") == "no";
            for (auto b : {no ? QMessageBox::No : QMessageBox::Yes, QMessageBox::Ok, QMessageBox::Abort}) {
                if (box->button(b)) {
                    box->button(b)->click();
                    return;
                }
            }
            return;
        }
        auto* window = qobject_cast<MainWindow*>(g_mainWindow);
        if (m_Shown || !window || !window->isVisible())
            return;
        m_Shown = true;
        print("shown", "1");
        if (qEnvironmentVariableIsSet("DRIVER_CLOSE_ON_SHOW"))
            window->close();
        if (qEnvironmentVariableIsSet("DRIVER_MARKER")) {
            window->write_force_update_file(qEnvironmentVariable("DRIVER_MARKER"));
            print("details", window->detailsText());
            QCoreApplication::quit();
        }
    }

    QTimer m_Timer;
    QPointer<QMessageBox> m_Box;
    QElapsedTimer m_BoxShown;
    bool m_Shown = false;
    bool m_Left = false;
    bool m_Fatal = false;
};

void installHook()
{
    if (qEnvironmentVariableIsSet("DRIVER_APP_DIR"))
        setApplicationDirOverride(qEnvironmentVariable("DRIVER_APP_DIR"));
    new UserHook(QCoreApplication::instance());
}
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installHook)

int main(int argc, char* argv[])
{
    return updaterMain(argc, argv);
}
