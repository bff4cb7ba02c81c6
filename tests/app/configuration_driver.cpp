// Runs a Configuration the way the updater does, on this process's real command line, and
// prints what it decided as key=value lines for tst_configuration. The environment steers it:
//   DRIVER_APP_DIR      the updater's directory (where the installation's update.ini lives)
//   DRIVER_PROXY_PORT   HTTP proxy on 127.0.0.1 through which the version server is reached
//   DRIVER_MAINWINDOW   create a top-level widget named "MainWindow" first
//   DRIVER_ACTION       "createTempDir" or "getSession" to run only that step
// Message boxes are answered with Abort, as a user would, after printing their content.
#include "configuration.h"
#include "globals.h"
#include "updateinidata.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QTextStream>
#include <QTimer>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

void print(const QString& key, const QVariant& value)
{
    out() << key << "=" << value.toString().replace("\n", "\\n") << "\n";
    out().flush();
}

void printState(const Configuration& c, bool parsed)
{
    print("parse", int(parsed));
    print("kind", c.m_clientUpdate);
    print("type", c.m_clientType);
    print("version", c.m_version);
    print("text", c.m_versionString);
    print("ready", int(c.m_ready));
    print("channel", c.m_channel);
    print("url", g_downloadBaseUrl);
    print("query", int(c.findChild<UpdateChecker*>() != nullptr));
}

void printDir(const QString& dir)
{
    struct stat st;
    if (::lstat(QFile::encodeName(dir).constData(), &st) == 0) {
        print("mode", QString::number(st.st_mode & 07777, 8));
        print("ownedByMe", int(st.st_uid == ::geteuid()));
    }
}
}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    setApplicationDirOverride(qEnvironmentVariable("DRIVER_APP_DIR"));
    if (qEnvironmentVariableIsSet("DRIVER_PROXY_PORT")) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1",
                                                         quint16(qEnvironmentVariableIntValue("DRIVER_PROXY_PORT"))));
    }
    const QString action = qEnvironmentVariable("DRIVER_ACTION");

    if (action == "createTempDir") {
        Configuration c;
        QObject::connect(&c, &Configuration::fatalError, [](const QString& m) { print("fatalError", m); });
        print("result", int(c.initalizeStart(QString(), QString())));
        print("tempDir", c.m_tempDir);
        printDir(c.m_tempDir);
        return 0;
    }
    if (action == "getSession") {
        QString dir;
        print("result", int(UpdateIniData::get(nullptr, nullptr, &dir, nullptr)));
        print("dir", dir);
        return 0;
    }

    std::unique_ptr<QWidget> window;
    if (qEnvironmentVariableIsSet("DRIVER_MAINWINDOW")) {
        window = std::make_unique<QWidget>();
        window->setObjectName("MainWindow");
    }

    Configuration config;
    QObject::connect(&config, &Configuration::fatalError, [&](const QString& m) {
        print("fatalError", m);
        QCoreApplication::exit(1);
    });
    QObject::connect(&config, &Configuration::ready, [&] {
        print("readySignal", 1);
        printState(config, true);
        QCoreApplication::exit(0);
    });

    QTimer boxWatcher;
    QObject::connect(&boxWatcher, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        print("boxTitle", box->windowTitle());
        print("boxText", box->text());
        print("boxIcon", int(box->icon()));
        print("boxButtons", int(box->standardButtons()));
        print("boxParent", box->parentWidget() ? box->parentWidget()->objectName() : QString("none"));
        box->button(QMessageBox::Abort)->click();
    });
    boxWatcher.start(20);

    const bool parsed = config.parseCommandLineOptions();
    printState(config, parsed);
    if (!parsed)
        return 1;
    if (config.m_ready)
        return 0;
    const int rc = app.exec();
    print("loopExit", rc);
    return rc;
}
