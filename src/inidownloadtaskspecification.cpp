#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadreplacelists.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "globals.h"

#include <QDebug>
#include <QFile>

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* manager, Configuration* config,
                                                           QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Manager(manager)
    , m_Config(config)
{
}

QString IniDownloadTaskSpecification::productIniName(int productKind)
{
    return (productKind == ClientProduct ? "qf3_" : "") + defaultClientType(productKind) + ".ini";
}

QString IniDownloadTaskSpecification::packedIniName(int productKind)
{
    return productIniName(productKind) + "." + LZMA2_SUFFIX;
}

QString IniDownloadTaskSpecification::iniSignatureName(int productKind)
{
    return productIniName(productKind) + ".sig";
}

void IniDownloadTaskSpecification::execute()
{
    emit message("Download / check product ini");
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString ini = productIniName(m_Config->m_clientUpdate);
    const QString packed = packedIniName(m_Config->m_clientUpdate);
    const QString sig = iniSignatureName(m_Config->m_clientUpdate);
    const QString dir = m_Config->m_tempDir + "/";
    qDebug() << "makeSubtasksAndStart" << ini << packed;

    qreal share = 1.0;
    if (!QFile::exists(dir + ini)) {
        qDebug() << "Requesting" << packed;
        addSubTask(new DownloadTaskSpecification(m_Manager, packed, m_Config->m_version, dir + packed, -1, this,
                                                 DOWNLOAD_SHARE));
        // Nothing proves this file before the signature check: unpack it only as a plainly
        // stored file of bounded size.
        auto* unpack = new FileUnpackTaskSpecification_lzma2(nullptr, dir + packed, dir + ini, this, UNPACK_SHARE);
        unpack->setPlainOnly(DownloadTaskSpecification::PRODUCT_INI_SIZE_LIMIT);
        addSubTask(unpack);
        share -= DOWNLOAD_SHARE + UNPACK_SHARE;
    }
    if (!QFile::exists(dir + sig)) {
        qDebug() << "Requesting" << sig;
        auto* download =
            new DownloadTaskSpecification(m_Manager, sig, m_Config->m_version, dir + sig, -1, this, DOWNLOAD_SHARE);
        download->setSizeLimit(DownloadTaskSpecification::SIGNATURE_SIZE_LIMIT);
        addSubTask(download);
        share -= DOWNLOAD_SHARE;
    }
    auto* check = new CheckSignatureTaskSpecification(dir + ini, QString(), true, this, share);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);
    m_TaskState = Running;
    startSubtasks();
}

void IniDownloadTaskSpecification::reset()
{
    resetToIdle();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool ok, CheckSignatureTaskSpecification*)
{
    if (ok)
        return;
    qDebug() << "Failed to verify product ini, aborting";
    emit message("Could not verify the product ini file. Aborting");
    // Files that fail the check (torn by an interrupted session, or damaged) would otherwise be
    // used again by every later run; without them the next run fetches them anew.
    const int kind = m_Config->m_clientUpdate;
    for (const QString& name : {productIniName(kind), iniSignatureName(kind), packedIniName(kind)})
        QFile::remove(m_Config->m_tempDir + "/" + name);
    // The check itself now ends Failed, and with it this stage: ending it here as well would
    // report the failure twice.
}
