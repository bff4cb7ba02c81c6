#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// Deletes the entries of the plan's delete list below the installation directory, one after
// the other in list order. A deletion that fails does not fail the stage.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileDeleteListTaskSpecification(QList<DeleteEntry>* list, Configuration* config, QObject* parent, qreal weight);

    void execute() override;
    void reset() override;

private:
    void makeSubtasksAndStart();

    QList<DeleteEntry>* m_List;
    Configuration* m_Config;
};
