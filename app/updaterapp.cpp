#include "app/updaterapp.h"

#include "app/commandlineoptions.h"
#include "app/metatypes.h"
#include "app/randomgenerator.h"
#include "app/specialfiles.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include <memory>

int runUpdater(int argc, char **argv)
{
    registerMetaTypes();
    seedRandomGenerator(static_cast<unsigned int>(QDateTime::currentSecsSinceEpoch()));

    QApplication application(argc, argv);

    const QString locale = QLocale::system().name();
    // A catalogue that is not found leaves its translator empty: no error.
    QTranslator programTranslator;
    (void)programTranslator.load(QStringLiteral(":/i18n/update_") + locale);
    QCoreApplication::installTranslator(&programTranslator);
    QTranslator toolkitTranslator;
    (void)toolkitTranslator.load(QStringLiteral("translations/qt_") + locale);
    QCoreApplication::installTranslator(&toolkitTranslator);

    CommandLineOptions options;
    const QString refusal = parseCommandLineOptions(&options, QString());
    if (!refusal.isEmpty()) {
        QMessageBox::critical(nullptr, QObject::tr("Error"), refusal, QMessageBox::Ok);
        return 1;
    }

    removeOldFiles(getAppRootPath());

    MainWindow window(options);
    window.show();
    if (options.mode == 2)
        QTimer::singleShot(200, &window, &MainWindow::on_startButton_clicked);

    return application.exec();
}
