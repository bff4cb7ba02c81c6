#pragma once

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// First stage of every update: brings the product ini of the target version into the work
// directory (packed, then unpacked) with its detached signature and verifies it. What an
// interrupted session left there is used again, but the signature check always runs.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    IniDownloadTaskSpecification(QNetworkAccessManager* manager, Configuration* config, QObject* parent, qreal weight);

    void execute() override;
    void reset() override;

    // "qf3_client_linux_x86.ini" for ClientProduct (step two), "update_linux_x86.ini" in step one.
    static QString productIniName(int productKind);
    // The product ini as it is published, packed, and its detached signature; all three lie at
    // the top of the work directory.
    static QString packedIniName(int productKind);
    static QString iniSignatureName(int productKind);

    // Shares of the stage's progress.
    static constexpr qreal DOWNLOAD_SHARE = 0.3333;
    static constexpr qreal UNPACK_SHARE = 0.1667;

public slots:
    void onSigCheckDone(bool ok, CheckSignatureTaskSpecification* task);

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
};
