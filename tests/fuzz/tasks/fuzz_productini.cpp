// The planner over an arbitrary product ini (first byte: the product kind, the rest: the ini)
// and a small fixed installation. Whatever the ini says, every name in the plan must be safe
// to join to its root and no two entries may write the same file.
#include "configuration.h"
#include "downloadreplacelists.h"
#include "makedownloadreplacelistfunc.h"
#include "safename.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

QTemporaryDir* g_Root = nullptr;
int g_Run = 0;

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkPlan(const DownloadReplaceLists& lists)
{
    QSet<QString> downloads, installs;
    for (const DownloadEntry& e : lists.downloadList) {
        require(isSafeRelativeName(e.fileName) && isSafeRelativeName(e.remoteDir));
        const QString clean = QDir::cleanPath(e.fileName);
        require(!downloads.contains(clean));
        downloads.insert(clean);
    }
    for (const ReplaceEntry& e : lists.replaceList) {
        require(isSafeRelativeName(e.fileName) && isSafeRelativeName(installName(e)));
        require(e.patchName.isEmpty() || isSafeRelativeName(e.patchName));
        const QString clean = QDir::cleanPath(installName(e));
        require(!installs.contains(clean));
        installs.insert(clean);
    }
    for (const DeleteEntry& e : lists.deleteList)
        require(isSafeRelativeName(e.path));
    for (const PrePostInstallEntry& e : lists.preInstallList + lists.postInstallList)
        require(isSafeRelativeName(e.command));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    g_Root = new QTemporaryDir;
    QDir root(g_Root->path());
    root.mkpath("install/sub");
    root.mkpath("install/d");
    for (const char* name : {"install/a", "install/sub/b"}) {
        QFile f(root.filePath(name));
        if (f.open(QIODevice::WriteOnly))
            f.write("content");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * 1024)
        return 0;
    const int kind = data[0] & 1;
    // A fresh work directory each run: the settings reader caches files by path.
    const QString work = QString("%1/work%2").arg(g_Root->path()).arg(g_Run++);
    QDir().mkpath(work);
    {
        QFile ini(work + "/" + (kind == 1 ? "qf3_client_linux_x86.ini" : "update_linux_x86.ini"));
        if (!ini.open(QIODevice::WriteOnly))
            std::abort();
        ini.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    }
    Configuration config;
    config.m_clientUpdate = kind;
    config.m_tempDir = work;
    config.m_installDir = g_Root->path() + "/install";
    const auto plan = std::make_shared<DownloadReplaceLists>();
    DownloadReplaceLists& lists = *plan;
    MakeDownloadReplaceListFunc func(&config, plan);
    if (func.run())
        checkPlan(lists);
    QDir(work).removeRecursively();
    return 0;
}
