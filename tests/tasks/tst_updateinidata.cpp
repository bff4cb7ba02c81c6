/*
 * Tests for the update.ini session record: where it lives, default client types, what
 * UpdateIniData::get accepts, what modify and modifyTempIni write, and which symbolic links later
 * writes follow. Every test gets a fresh IsolatedEnv and points the application directory at its
 * app folder. That keeps updateIniPath inside the sandbox until cleanup removes the override.
 * Records are written raw with writeCurrent and read back with readValue or get, whose outputs
 * start as sentinels so a partial write would show.
 */
#include "globals.h"
#include "updateinidata.h"

#include "isolatedenv.h"

#include <QSettings>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::IsolatedEnv;

namespace {
// Writes the "current" group, skipping each null QString so a row can leave a key out; an empty
// but non-null string is still written, which is what separates "empty type" from "missing type".
void writeCurrent(const QString& iniPath, const QString& version, const QString& dir, const QString& qf3dir,
                  const QString& type)
{
    QSettings s(iniPath, QSettings::IniFormat);
    s.beginGroup("current");
    if (!version.isNull())
        s.setValue("version", version);
    if (!dir.isNull())
        s.setValue("dir", dir);
    if (!qf3dir.isNull())
        s.setValue("qf3dir", qf3dir);
    if (!type.isNull())
        s.setValue("type", type);
    s.endGroup();
    // Flushes to disk before the code under test opens the same file with its own QSettings.
    s.sync();
}

QVariant readValue(const QString& iniPath, const QString& key)
{
    // A fresh QSettings on each call, so the value comes from the file as it now stands.
    return QSettings(iniPath, QSettings::IniFormat).value(key);
}
}  // namespace

class TestUpdateIniData : public QObject
{
    Q_OBJECT

    std::unique_ptr<IsolatedEnv> m_Env;

    // Work directories are named quillfern_temp_<n> directly inside the environment's temporary
    // directory.
    QString workDir(int n) const { return m_Env->tmp() + "/quillfern_temp_" + QString::number(n); }
    QString makeWorkDir(int n) const
    {
        const QString d = workDir(n);
        QDir().mkpath(d);
        return d;
    }

private slots:
    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
        // From here on applicationDir and updateIniPath resolve inside the sandbox.
        setApplicationDirOverride(m_Env->app());
    }

    void cleanup()
    {
        // Cleared before the environment is destroyed, so no later code resolves paths into a
        // removed directory.
        setApplicationDirOverride(QString());
        m_Env.reset();
    }

    void pathsFollowTheApplicationDirectory()
    {
        QCOMPARE(applicationDir(), m_Env->app());
        QCOMPARE(updateIniPath(), m_Env->app() + "/update.ini");
        setApplicationDirOverride(QString());
        // An empty override falls back to the executable's own directory.
        QCOMPARE(applicationDir(), QCoreApplication::applicationDirPath());
    }

    void defaultClientTypeByProductKind_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("type");
        // Only kind 0 maps to the updater type; every other kind checked, including -1, gets the
        // client type.
        QTest::newRow("0") << 0 << "update_linux_x86";
        QTest::newRow("1") << 1 << "client_linux_x86";
        QTest::newRow("2") << 2 << "client_linux_x86";
        QTest::newRow("-1") << -1 << "client_linux_x86";
    }

    void defaultClientTypeByProductKind()
    {
        QFETCH(int, kind);
        QFETCH(QString, type);
        QCOMPARE(defaultClientType(kind), type);
    }

    void executableListsInOrder()
    {
        // QStringList comparison goes element by element, so the order of the names and suffixes
        // is checked too.
        QCOMPARE(g_executableFileNames,
                 QStringList({"qf3client_linux_x86", "qf3client_linux_amd64", "qf3client_runscript.sh", "update",
                              "mishap_relay", "crate_setup", "QtWebEngineProcess"}));
        QCOMPARE(g_executableSuffixes, QStringList({"so", "so.0", "so.1", "so.4", "so.5"}));
    }

    // dir kinds: "work" an own work directory, "deleted" one that is gone, "other" a real
    // directory elsewhere, "symlink" a link named like a work directory, "badname" a directory
    // in the temporary directory with a number that was never made ("007").
    void getAcceptsOnlyCompleteRecords_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("dirKind");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("expected");
        QTest::newRow("complete") << "12"
                                  << "work"
                                  << "client_linux_x86" << true;
        // A negative number is a valid version; only text that does not parse as an integer fails.
        QTest::newRow("negative version") << "-4"
                                          << "work"
                                          << "update_linux_x86" << true;
        QTest::newRow("empty type") << "12"
                                    << "work"
                                    << "" << false;
        QTest::newRow("missing type") << "12"
                                      << "work" << QString() << false;
        QTest::newRow("version abc") << "abc"
                                     << "work"
                                     << "client_linux_x86" << false;
        QTest::newRow("missing version") << QString() << "work"
                                         << "client_linux_x86" << false;
        QTest::newRow("dir deleted") << "12"
                                     << "deleted"
                                     << "client_linux_x86" << false;
        // "none" matches no branch below, so dir stays null and writeCurrent leaves the dir key
        // out.
        QTest::newRow("dir missing") << "12"
                                     << "none"
                                     << "client_linux_x86" << false;
        // The same name under home instead of the temporary directory, so the location is checked,
        // not only the name.
        QTest::newRow("dir elsewhere") << "12"
                                       << "other"
                                       << "client_linux_x86" << false;
        // The link points at a real directory, so this row fails only because the path itself is a
        // link.
        QTest::newRow("dir is symlink") << "12"
                                        << "symlink"
                                        << "client_linux_x86" << false;
        QTest::newRow("dir leading zero") << "12"
                                          << "badname"
                                          << "client_linux_x86" << false;
        // Both directories exist, yet "007" and 1000 are refused, while numbers such as 0, 3, 8
        // and 42 pass in other tests.
        QTest::newRow("dir number too big") << "12"
                                            << "bignumber"
                                            << "client_linux_x86" << false;
    }

    void getAcceptsOnlyCompleteRecords()
    {
        QFETCH(QString, version);
        QFETCH(QString, dirKind);
        QFETCH(QString, type);
        QFETCH(bool, expected);

        QString dir;
        if (dirKind == "work") {
            dir = makeWorkDir(3);
        } else if (dirKind == "deleted") {
            dir = makeWorkDir(3);
            QVERIFY(QDir(dir).removeRecursively());
        } else if (dirKind == "other") {
            dir = m_Env->home() + "/quillfern_temp_3";
            QVERIFY(QDir().mkpath(dir));
        } else if (dirKind == "symlink") {
            const QString target = m_Env->home() + "/planted";
            QVERIFY(QDir().mkpath(target));
            dir = workDir(3);
            QVERIFY(QFile::link(target, dir));
        } else if (dirKind == "badname") {
            dir = m_Env->tmp() + "/quillfern_temp_007";
            QVERIFY(QDir().mkpath(dir));
        } else if (dirKind == "bignumber") {
            dir = m_Env->tmp() + "/quillfern_temp_1000";
            QVERIFY(QDir().mkpath(dir));
        }
        // qf3dir is the same in every row, so only version, dir and type decide the result.
        writeCurrent(updateIniPath(), version, dir, "/opt/qf3", type);

        int v = -99;
        QString t = "untouched", d = "untouched", q = "untouched";
        // get writes all four outputs or none: on false each keeps its sentinel.
        QCOMPARE(UpdateIniData::get(&v, &t, &d, &q), expected);
        if (expected) {
            QCOMPARE(v, version.toInt());
            QCOMPARE(t, type);
            QCOMPARE(d, dir);
            QCOMPARE(q, QString("/opt/qf3"));
        } else {
            QCOMPARE(v, -99);
            QCOMPARE(t, QString("untouched"));
            QCOMPARE(d, QString("untouched"));
            QCOMPARE(q, QString("untouched"));
        }
    }

    void getWithoutAFile()
    {
        int v = 7;
        // Null string outputs are allowed; with no file get fails, leaves v alone and does not
        // create update.ini.
        QVERIFY(!UpdateIniData::get(&v, nullptr, nullptr, nullptr));
        QCOMPARE(v, 7);
        QVERIFY(!QFile::exists(updateIniPath()));
    }

    void getRejectsADirectoryOfAnotherUser()
    {
        // Handing the directory to another user id needs root, so the test is skipped otherwise.
        if (::geteuid() != 0)
            QSKIP("needs root to give the directory away");
        const QString dir = makeWorkDir(5);
        QCOMPARE(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
        writeCurrent(updateIniPath(), "12", dir, "/opt/qf3", "client_linux_x86");
        // A work directory owned by another user id is refused even though every key is valid.
        QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    }

    void getWithNullPointersWritesOnlyTheOthers()
    {
        const QString dir = makeWorkDir(0);
        writeCurrent(updateIniPath(), "12", dir, "/opt/qf3", "client_linux_x86");
        int v = 0;
        QString d;
        // Null outputs are skipped; the other outputs still receive their values.
        QVERIFY(UpdateIniData::get(&v, nullptr, &d, nullptr));
        QCOMPARE(v, 12);
        QCOMPARE(d, dir);
    }

    void modifyThenGetRoundTrips()
    {
        const QString dir = makeWorkDir(42);
        writeCurrent(updateIniPath(), "1", dir, "/old", "update_linux_x86");
        {
            QSettings s(updateIniPath(), QSettings::IniFormat);
            s.setValue("Channel/beta", "true");
            s.setValue("update/streams", 3);
        }
        // Version 900 replaces 1, and a qf3dir containing a space must come back unchanged.
        QVERIFY(UpdateIniData::modify(900, dir, "/opt/qf3 client", "client_linux_x86"));
        int v = 0;
        QString t, d, q;
        QVERIFY(UpdateIniData::get(&v, &t, &d, &q));
        QCOMPARE(v, 900);
        QCOMPARE(t, QString("client_linux_x86"));
        QCOMPARE(d, dir);
        QCOMPARE(q, QString("/opt/qf3 client"));
        // Other groups are left as they were.
        QCOMPARE(readValue(updateIniPath(), "Channel/beta").toString(), QString("true"));
        QCOMPARE(readValue(updateIniPath(), "update/streams").toInt(), 3);
    }

    void modifyFailsWhenTheFileCannotBeWritten()
    {
        // A regular file where the directory should be: the write fails even for root.
        const QString blocker = m_Env->root() + "/blocker";
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // The override points below a regular file, so neither the directory nor update.ini can be
        // created there.
        setApplicationDirOverride(blocker + "/sub");
        QVERIFY(!UpdateIniData::modify(1, makeWorkDir(1), "/x", "update_linux_x86"));
    }

    void modifyTempIniWithoutSessionWritesNothing()
    {
        const QString temp = makeWorkDir(2);
        // With no session in the installed update.ini there is nothing to hand over, so it fails
        // and writes no copy.
        QVERIFY(!UpdateIniData::modifyTempIni(temp));
        QVERIFY(!QFile::exists(temp + "/update.ini"));
    }

    void modifyTempIniCopiesSessionAndSettings()
    {
        const QString temp = makeWorkDir(8);
        // The session's dir is the very work directory that modifyTempIni writes into.
        QVERIFY(UpdateIniData::modify(321, temp, "/opt/qf3", "update_linux_x86"));
        {
            QSettings s(updateIniPath(), QSettings::IniFormat);
            s.setValue("Channel/alpha", "http://alpha.example/images");
            s.setValue("Channel/alphaRevno", 900);
            s.setValue("update/proxy", "http://proxy.example:8080");
            s.setValue("update/streams", 2);
        }
        // What a copy left earlier: a foreign group stays, a stale channel key goes.
        {
            QSettings s(temp + "/update.ini", QSettings::IniFormat);
            s.setValue("Channel/beta", "true");
            s.setValue("extra/keep", "yes");
        }

        QVERIFY(UpdateIniData::modifyTempIni(temp));

        QSettings copy(temp + "/update.ini", QSettings::IniFormat);
        QCOMPARE(copy.value("current/version").toInt(), 321);
        QCOMPARE(copy.value("current/dir").toString(), temp);
        QCOMPARE(copy.value("current/qf3dir").toString(), QString("/opt/qf3"));
        // The copy carries the client type although the installed session says update_linux_x86.
        QCOMPARE(copy.value("current/type").toString(), QString("client_linux_x86"));
        QCOMPARE(copy.value("Channel/alpha").toString(), QString("http://alpha.example/images"));
        QCOMPARE(copy.value("Channel/alphaRevno").toInt(), 900);
        // The Channel group is replaced as a whole, so the earlier copy's beta key is gone, while
        // the extra group, which the installed file lacks, survives.
        QVERIFY(!copy.contains("Channel/beta"));
        QCOMPARE(copy.value("update/proxy").toString(), QString("http://proxy.example:8080"));
        QCOMPARE(copy.value("update/streams").toInt(), 2);
        QCOMPARE(copy.value("extra/keep").toString(), QString("yes"));

        // The new updater started from the work directory finds the same session there.
        setApplicationDirOverride(temp);
        int v = 0;
        QString t, d, q;
        // Succeeds because temp is a real, runner-owned work directory under the temporary
        // directory.
        QVERIFY(UpdateIniData::get(&v, &t, &d, &q));
        QCOMPARE(v, 321);
        QCOMPARE(t, QString("client_linux_x86"));
        QCOMPARE(d, temp);
    }

    void modifyTempIniWithoutInstalledSettingsCarriesNone()
    {
        const QString temp = makeWorkDir(9);
        QVERIFY(UpdateIniData::modify(5, temp, "/opt/qf3", "update_linux_x86"));
        QVERIFY(UpdateIniData::modifyTempIni(temp));
        QSettings copy(temp + "/update.ini", QSettings::IniFormat);
        // No Channel or update groups appear in the copy when the installed file has none.
        QCOMPARE(copy.childGroups(), QStringList({"current"}));
    }

    // The run checks update.ini when it starts; another member may put a link there while it goes
    // on. Every later write checks again, and does not write through the link of a user who is
    // neither the runner nor the directory's owner in a directory that others may write; the
    // runner's own link it follows.
    void laterWritesFollowOnlyTheRunnersLinks_data()
    {
        QTest::addColumn<QString>("write");
        QTest::addColumn<int>("linkOwner");
        QTest::addColumn<bool>("followed");
        // Every write gets one row whose link belongs to uid 4243 and one whose link belongs to
        // the runner's effective uid, read when the data is built.
        for (const char* write : {"modify", "removeSession", "removeHandedOverSession"}) {
            QTest::addRow("%s, another member's link", write) << write << 4243 << false;
            QTest::addRow("%s, the runner's own link", write) << write << int(::geteuid()) << true;
        }
    }

    void laterWritesFollowOnlyTheRunnersLinks()
    {
        QFETCH(QString, write);
        QFETCH(int, linkOwner);
        QFETCH(bool, followed);
        // chown and lchown to arbitrary ids need root.
        if (::geteuid() != 0)
            QSKIP("needs root to give the link and the installation their owners");
        // Root's installation that the members of group 4250 may write.
        const QByteArray install = QFile::encodeName(m_Env->app());
        QCOMPARE(::chown(install.constData(), 0, 4250), 0);
        // Mode 02775 makes the installation group-writable with the setgid bit set, so group
        // members may place entries there.
        QCOMPARE(::chmod(install.constData(), 02775), 0);
        const QString dir = makeWorkDir(3);
        // The runner's own settings elsewhere, holding a session of the same work directory.
        const QString own = m_Env->root() + "/own.ini";
        // The session's dir is the work directory, so removeHandedOverSession with the same pair
        // matches it.
        writeCurrent(own, "12", dir, m_Env->app(), "client_linux_x86");
        {
            QSettings s(own, QSettings::IniFormat);
            s.setValue("update/streams", 3);
        }
        QFile ownFile(own);
        QVERIFY(ownFile.open(QIODevice::ReadOnly));
        const QByteArray ownBytes = ownFile.readAll();
        ownFile.close();
        const QByteArray ini = QFile::encodeName(updateIniPath());
        // update.ini becomes a link to the runner's own file; lchown then sets the owner of the
        // link itself, not of its target.
        QCOMPARE(::symlink(QFile::encodeName(own).constData(), ini.constData()), 0);
        QCOMPARE(::lchown(ini.constData(), uid_t(linkOwner), 4250), 0);
        // The inode and bytes taken now show later whether the target was written or replaced by a
        // new file.
        struct stat before;
        QCOMPARE(::stat(QFile::encodeName(own).constData(), &before), 0);

        bool done = false;
        if (write == "modify")
            done = UpdateIniData::modify(13, dir, m_Env->app(), "client_linux_x86");
        else if (write == "removeSession")
            done = UpdateIniData::removeSession();
        else
            done = UpdateIniData::removeHandedOverSession(m_Env->app(), dir);
        // The call reports true only when it wrote through the link; a refused write makes it
        // fail.
        QCOMPARE(done, followed);

        // Either way update.ini is still the same link afterwards: a followed write goes into the
        // target rather than replacing the link.
        QCOMPARE(QFileInfo(updateIniPath()).symLinkTarget(), own);
        struct stat after;
        QCOMPARE(::stat(QFile::encodeName(own).constData(), &after), 0);
        QVERIFY(ownFile.open(QIODevice::ReadOnly));
        const QByteArray ownAfter = ownFile.readAll();
        if (!followed) {
            // Same inode and same bytes: a refused write leaves the target untouched.
            QCOMPARE(after.st_ino, before.st_ino);
            QCOMPARE(ownAfter, ownBytes);
            return;
        }
        // Followed: the write reached the runner's own file, and its settings stay.
        QVERIFY(ownAfter != ownBytes);
        QCOMPARE(readValue(own, "update/streams").toInt(), 3);
        // modify sets version 13; both removals drop the version key, which toInt reads as 0.
        QCOMPARE(readValue(own, "current/version").toInt(), write == "modify" ? 13 : 0);
    }
};

QTEST_GUILESS_MAIN(TestUpdateIniData)
#include "tst_updateinidata.moc"
